#pragma once

// Application events on the session bus: a call to the application's bus name
// carries an event class, an event id and a parameter dictionary keyed by
// four-character codes; the reply is either such a dictionary or a text. This
// header is the one definition of that D-Bus interface, for the sending side
// (the RUMlogNG client) and the serving side (the RUMlogNG stand-in).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace tolvan::appevents {

// Four ASCII characters as one 32-bit number, the first in the high byte.
using FourCharCode = std::uint32_t;

constexpr FourCharCode fourCharCode(const char (&code)[5]) {
    return (FourCharCode(static_cast<unsigned char>(code[0])) << 24) |
           (FourCharCode(static_cast<unsigned char>(code[1])) << 16) |
           (FourCharCode(static_cast<unsigned char>(code[2])) << 8) |
           FourCharCode(static_cast<unsigned char>(code[3]));
}
// The four characters of a code, for messages.
std::string fourCharText(FourCharCode code);

// The D-Bus interface. SendEvent(u eventClass, u eventID, a{uv} parameters)
// returns one variant: a{uv} for a reply dictionary, s for a reply that is a
// text itself. Parameter keys are four-character codes; values are texts (s)
// or 32-bit integers (i).
inline constexpr const char* objectPath = "/org/drelmoxtolvan/AppEvents";
inline constexpr const char* interfaceName = "org.drelmoxtolvan.AppEvents1";
inline constexpr const char* sendEventMethod = "SendEvent";
extern const char* const introspectionXML;

using Value = std::variant<std::string, std::int32_t>;
using Parameters = std::map<FourCharCode, Value>;

// A reply value of a type this interface does not define, kept so that a
// receiver can tell a malformed value from an absent one.
struct OtherValue {
    // Its D-Bus type signature ("u", "x", "d", ...).
    std::string type;
    // Its value when it is an integer of another width or signedness (y, n,
    // q, u, x, t) that fits in 64 signed bits.
    std::optional<std::int64_t> integer;

    bool operator==(const OtherValue&) const = default;
};

struct Reply {
    // The reply's parameters; empty when the reply is a text.
    Parameters parameters;
    // Parameters of the reply dictionary whose values are neither s nor i.
    std::map<FourCharCode, OtherValue> otherParameters;
    // The reply's own text, when the reply is a text rather than a dictionary.
    std::optional<std::string> text;

    const std::string* textParameter(FourCharCode key) const;
    std::optional<std::int32_t> integerParameter(FourCharCode key) const;

    bool operator==(const Reply&) const = default;
};

// The channel failed: the name has no owner, the call timed out, the peer
// refused the call or answered with something that is not a reply of this
// interface. `code` is the system's error code, what() its text.
class ChannelError : public std::runtime_error {
public:
    ChannelError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// Sends one event to the primary owner of the session-bus name `target` and
// waits up to `timeout` for its reply. Throws ChannelError.
Reply sendEvent(std::string_view target, FourCharCode eventClass, FourCharCode eventID,
                const Parameters& parameters, std::chrono::duration<double> timeout);

// The serving side: exports the interface on a private session-bus
// connection and asks for the bus name with queueing allowed.
class Service {
public:
    using Handler = std::function<Reply(FourCharCode eventClass, FourCharCode eventID, const Parameters&)>;
    enum class Ownership { primary, queued };

    // Throws ChannelError when the bus cannot be reached, the name is not a
    // valid bus name or the bus refuses it.
    Service(std::string busName, Handler handler);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    Ownership ownership() const noexcept;

    // Answers events on the calling thread, one at a time, until `stop` is
    // requested.
    void run(std::stop_token stop);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tolvan::appevents
