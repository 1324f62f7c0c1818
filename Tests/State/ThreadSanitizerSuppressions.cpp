// GLib, GIO and libsecret are not built for ThreadSanitizer: their own
// locking is invisible to it, and the keychain tests would report races
// inside them. This list replaces the library's weak one (which lacks
// libsecret) in this program.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLVAN_STATE_TESTS_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(TOLVAN_STATE_TESTS_UNDER_TSAN)
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libsecret-1.so.0\n";
}
#endif
