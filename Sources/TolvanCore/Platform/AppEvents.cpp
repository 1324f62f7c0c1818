/*
 * Carries application events over D-Bus in both directions. sendEvent turns Parameters into an
 * a{uv} dictionary, calls SendEvent on the target's primary owner over the session bus and turns
 * the (v) answer back into a Reply. Service exports the same interface on its own connection,
 * decodes incoming dictionaries, passes them to its handler and encodes the handler's Reply. Both
 * sides convert through the same helpers, so every outgoing text is repaired to UTF-8 without NULs
 * and only s and i values enter Parameters. A Service is constructed first; run then dispatches
 * its calls on the calling thread until stopped.
 */
#include "Platform/AppEvents.hpp"

#include "Platform/BusObject.hpp"
#include "Platform/Cancellation.hpp"
#include "Platform/Clock.hpp"
#include "Platform/SessionBus.hpp"
#include "Platform/Utf8.hpp"
#include "Platform/Workspace.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <stop_token>

namespace tolvan::appevents {

const char* const introspectionXML = R"(<node>
  <interface name="org.drelmoxtolvan.AppEvents1">
    <method name="SendEvent">
      <arg type="u" name="eventClass" direction="in"/>
      <arg type="u" name="eventID" direction="in"/>
      <arg type="a{uv}" name="parameters" direction="in"/>
      <arg type="v" name="reply" direction="out"/>
    </method>
  </interface>
</node>)";

// Takes the bytes from the high byte down, so fourCharText(fourCharCode("abcd")) gives "abcd"; a
// byte that is not printable is copied as it is.
std::string fourCharText(FourCharCode code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i)
        text[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    return text;
}

// Null both when the key is absent and when its value is an integer.
const std::string* Reply::textParameter(FourCharCode key) const {
    const auto found = parameters.find(key);
    if (found == parameters.end())
        return nullptr;
    return std::get_if<std::string>(&found->second);
}

// Absent both when the key is missing and when its value is a text.
std::optional<std::int32_t> Reply::integerParameter(FourCharCode key) const {
    const auto found = parameters.find(key);
    if (found == parameters.end())
        return std::nullopt;
    if (const auto* number = std::get_if<std::int32_t>(&found->second))
        return *number;
    return std::nullopt;
}

namespace {

// D-Bus strings are UTF-8 without NUL: repair the text and replace NULs.
GVariant* textVariant(const std::string& text) {
    std::string valid = utf8::repaired(text);
    // Each NUL becomes the three UTF-8 bytes of U+FFFD; the search resumes at the replacement,
    // whose bytes are never NUL.
    for (std::size_t at = valid.find('\0'); at != std::string::npos; at = valid.find('\0', at)) {
        valid.replace(at, 1, "\xEF\xBF\xBD");
    }
    // g_variant_new_string reads a NUL-terminated text, so an embedded NUL would cut the value
    // short.
    return g_variant_new_string(valid.c_str());
}

// Builds a floating a{uv} value; each inner value is floating too and taken over by the builder,
// so nothing is freed here.
GVariant* parametersVariant(const Parameters& parameters) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{uv}"));
    for (const auto& [key, value] : parameters) {
        GVariant* inner = std::holds_alternative<std::string>(value)
                              ? textVariant(std::get<std::string>(value))
                              : g_variant_new_int32(std::get<std::int32_t>(value));
        g_variant_builder_add(&builder, "{uv}", key, inner);
    }
    return g_variant_builder_end(&builder);
}

// Widens the other integer types to 64 signed bits; a t value above the int64 maximum, such as
// 2^63, gives nothing, as does any non-integer type.
std::optional<std::int64_t> integerOf(GVariant* value) {
    switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_BYTE:
        return g_variant_get_byte(value);
    case G_VARIANT_CLASS_INT16:
        return g_variant_get_int16(value);
    case G_VARIANT_CLASS_UINT16:
        return g_variant_get_uint16(value);
    case G_VARIANT_CLASS_UINT32:
        return g_variant_get_uint32(value);
    case G_VARIANT_CLASS_INT64:
        return g_variant_get_int64(value);
    case G_VARIANT_CLASS_UINT64: {
        const guint64 number = g_variant_get_uint64(value);
        if (number > guint64(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return std::int64_t(number);
    }
    default:
        return std::nullopt;
    }
}

// Values of other types are not part of this interface: skipped, or kept
// apart in `others` for a reply, whose receiver must not take a malformed
// error number for none. The first value of a repeated key counts.
Parameters parametersFrom(GVariant* dictionary, std::map<FourCharCode, OtherValue>* others = nullptr) {
    Parameters parameters;
    GVariantIter iter;
    g_variant_iter_init(&iter, dictionary);
    guint32 key = 0;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{uv}", &key, &value)) {
        // Checking both maps is what makes the first value of a key win, whatever its type.
        if (!parameters.contains(key) && (others == nullptr || !others->contains(key))) {
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                parameters.emplace(key, std::string(g_variant_get_string(value, nullptr)));
            } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
                parameters.emplace(key, std::int32_t(g_variant_get_int32(value)));
            } else if (others != nullptr) {
                others->emplace(key, OtherValue{g_variant_get_type_string(value), integerOf(value)});
            }
        }
        // Each value from g_variant_iter_next is a new reference, released whether or not it was
        // kept.
        g_variant_unref(value);
    }
    return parameters;
}

GVariant* replyVariant(const Reply& reply) {
    // A Reply with text set goes out as s even if it also has parameters; otherwise the dictionary
    // is sent, possibly empty.
    return reply.text ? textVariant(*reply.text) : parametersVariant(reply.parameters);
}

// An inner value that is neither a{uv} nor s yields an empty Reply: no parameters, no others and
// no text.
Reply replyFrom(GVariant* inner) {
    Reply reply;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE("a{uv}"))) {
        reply.parameters = parametersFrom(inner, &reply.otherParameters);
    } else if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) {
        reply.text = g_variant_get_string(inner, nullptr);
    }
    return reply;
}

// The message is copied out before the GError is freed; code keeps the GError's code whatever its
// domain.
[[noreturn]] void throwChannelError(GError* error) {
    ChannelError failure(error->code, platform::errorText(error));
    g_error_free(error);
    throw failure;
}

// Rounds up to whole milliseconds: 0.0015 s gives 2. Zero, negative and NaN fall to -1, the !(ms
// >= 1.0) test catching NaN; very long time-outs stop at INT_MAX - 1, short of G_MAXINT, which
// GDBus takes as no time-out at all.
int timeoutMilliseconds(std::chrono::duration<double> timeout) {
    const double ms = std::ceil(timeout.count() * 1000.0);
    if (!(ms >= 1.0))
        return -1; // GDBus's default time-out
    if (ms >= double(std::numeric_limits<int>::max() - 1))
        return std::numeric_limits<int>::max() - 1;
    return static_cast<int>(ms);
}

} // namespace

Reply sendEvent(std::string_view target, FourCharCode eventClass, FourCharCode eventID,
                const Parameters& parameters, std::chrono::duration<double> timeout) {
    // Checked before any bus traffic, so a malformed target fails with INVALID_ARGUMENT rather
    // than a GDBus error.
    if (!workspace::isBusName(target)) {
        throw ChannelError(G_IO_ERROR_INVALID_ARGUMENT,
                           "\"" + utf8::repaired(target) + "\" is not a valid application identifier");
    }
    GError* error = nullptr;
    GDBusConnection* bus = platform::sessionBus(&error);
    if (bus == nullptr)
        throwChannelError(error);
    const std::string name(target);
    // The thread's stop ends the wait for the reply at once (a reply that
    // comes later is dropped by the bus connection).
    const std::stop_token stop = cancellation::current();
    // A stop already requested ends the call before anything is sent.
    if (stop.stop_requested()) {
        g_object_unref(bus);
        throw CancellationError();
    }
    GCancellable* cancellable = g_cancellable_new();
    GVariant* result = nullptr;
    {
        // The callback's scope closes before the cancellable is released, and its destructor waits
        // for a callback running on another thread, so the cancellable is never used after its
        // release.
        std::stop_callback onStop(stop, [cancellable] { g_cancellable_cancel(cancellable); });
        // NO_AUTO_START: a target that is not running is not launched and the call fails; the
        // expected (v) makes GDBus reject any other reply shape, which then surfaces as
        // ChannelError.
        result = g_dbus_connection_call_sync(
            bus, name.c_str(), objectPath, interfaceName, sendEventMethod,
            g_variant_new("(uu@a{uv})", eventClass, eventID, parametersVariant(parameters)),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMilliseconds(timeout), cancellable,
            &error);
    }
    g_object_unref(cancellable);
    g_object_unref(bus);
    if (result == nullptr) {
        // Cancellation surfaces as CancellationError, every other failure as ChannelError.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            throw CancellationError();
        }
        throwChannelError(error);
    }
    GVariant* inner = nullptr;
    // The (v) unpacking gives a new reference to the inner value, released after decoding.
    g_variant_get(result, "(v)", &inner);
    Reply reply = replyFrom(inner);
    g_variant_unref(inner);
    g_variant_unref(result);
    return reply;
}

// Per-service state reached from GDBus through the userData pointer; it lives on the heap behind
// impl_, so that pointer stays valid.
struct Service::Impl {
    std::string busName;
    Handler handler;
    platform::BusObject bus;
    Ownership ownership = Ownership::primary;

    // Runs on the thread inside run, one call at a time; only SendEvent is answered, other methods
    // get UnknownMethod.
    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* arguments, GDBusMethodInvocation* invocation, gpointer userData) {
        auto* self = static_cast<Impl*>(userData);
        if (g_strcmp0(method, sendEventMethod) != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       "No such method");
            return;
        }
        guint32 eventClass = 0, eventID = 0;
        GVariant* dictionary = nullptr;
        // @a{uv} gives a new reference to the dictionary, freed once Parameters are built; values
        // of other types are dropped here, as no others map is passed.
        g_variant_get(arguments, "(uu@a{uv})", &eventClass, &eventID, &dictionary);
        const Parameters parameters = parametersFrom(dictionary);
        g_variant_unref(dictionary);
        try {
            const Reply reply = self->handler(eventClass, eventID, parameters);
            // The floating variant from replyVariant is taken over by the (v) tuple.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", replyVariant(reply)));
        } catch (const std::exception& failure) {
            // The handler's failure goes back to the caller as a refused call.
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       utf8::repaired(failure.what()).c_str());
        }
    }

    void close() { bus.close(); }
};

// Validates the name, exports the object, then requests the name; a failure after opening closes
// the bus before throwing, as the destructor does not run for a constructor that throws.
Service::Service(std::string busName, Handler handler) : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.busName = std::move(busName);
    impl.handler = std::move(handler);
    if (!workspace::isBusName(impl.busName)) {
        throw ChannelError(G_IO_ERROR_INVALID_ARGUMENT,
                           "\"" + utf8::repaired(impl.busName) + "\" is not a valid application identifier");
    }
    GError* error = nullptr;
    const auto fail = [&](GError* cause) {
        impl.close();
        throwChannelError(cause);
    };
    // Static because GDBus keeps the vtable pointer for as long as the object stays registered.
    static const GDBusInterfaceVTable vtable = {&Impl::onMethodCall, nullptr, nullptr, {}};
    if (!impl.bus.open(introspectionXML, objectPath, &vtable, &impl, &error))
        fail(error);

    // RequestName itself (not g_bus_own_name) to learn whether we were queued.
    const guint32 code = impl.bus.requestName(impl.busName.c_str(), 0u, &error);
    // A code of 0 is taken as the request failing, with error set.
    if (code == 0)
        fail(error);
    // Without flags the bus answers 1 (primary owner), 2 (queued) or 4 (already owner); any other
    // code is refused.
    if (code == 1 || code == 4) {
        impl.ownership = Ownership::primary;
    } else if (code == 2) {
        impl.ownership = Ownership::queued;
    } else {
        impl.close();
        throw ChannelError(G_DBUS_ERROR_FAILED, "The session bus refused the name " + impl.busName);
    }
}

Service::~Service() {
    impl_->close();
}

Service::Ownership Service::ownership() const noexcept {
    return impl_->ownership;
}

void Service::run(std::stop_token stop) {
    GMainContext* context = impl_->bus.context;
    // As thread default, the bus context dispatches its calls on this thread; the stop callback
    // wakes the blocking iteration so the loop sees the stop.
    g_main_context_push_thread_default(context);
    {
        std::stop_callback wake(stop, [context] { g_main_context_wakeup(context); });
        while (!stop.stop_requested())
            g_main_context_iteration(context, TRUE);
    }
    g_main_context_pop_thread_default(context);
}

} // namespace tolvan::appevents
