// GLib, GIO and libsecret are not built for ThreadSanitizer: their own
// locking is invisible to it, and the keychain tests would report races
// inside them. Only the sanitizer runtime calls this.

extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libsecret-1.so.0\n";
}
