/*
 * Turns the command-line words into StandInOptions, one option at a time. An option that takes a
 * value takes the next word through the `value` lambda. Integer values go through integerArgument,
 * which needs the whole word to be a number in the target type's range. Required and dependent
 * options are checked only after the loop, so options may come in any order, and a repeated option
 * keeps its last value. Every failure is a std::invalid_argument whose message is shown to the
 * user together with usage().
 */
#include "StandInOptions.hpp"

#include <charconv>
#include <stdexcept>

namespace standin {
namespace {

// from_chars refuses spaces, a leading '+', and values outside the type's range. For an unsigned
// type it also refuses a leading '-', so "-1" fails for --reply-delay-ms and "70000" fails for
// --peer-port.
template <typename Integer> Integer integerArgument(const std::string& option, const std::string& text) {
    Integer value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A partial parse is refused as well: for "12ms" the end stops at 'm', so the whole word is
    // rejected rather than read as 12.
    if (error != std::errc() || end != text.data() + text.size()) {
        throw std::invalid_argument(option + " needs an integer, not \"" + text + "\"");
    }
    return value;
}

} // namespace

const char* StandInOptions::usage() {
    return "usage: rumlog-standin --identifier ID --logbook FILE [options]\n"
           "  --desktop-entry-in DIR   install DIR/applications/ID.desktop\n"
           "  --errn N                 answer every event with this error number\n"
           "  --errs TEXT              ... and this error text\n"
           "  --reply-delay-ms N       wait N ms before answering an event\n"
           "  --export-reply MODE      answer Adi2 with: direct (default), text, empty or nothing\n"
           "  --peer-port PORT         run the network peer side on PORT\n"
           "  --peer-ignore-deletions  log replacements without deleting the old contact\n"
           "  --peer-log-twice         log every contact received twice\n"
           "  --peer-connect-from ADDR connect to the agent from this local address\n"
           "  --peer-drop-after N      end the link after N messages (0: after the Ping) for good\n"
           "  --peer-status FILE       append a line to FILE for each peer step\n"
           "Prints \"ready primary\" or \"ready queued\" once the bus name is requested;\n"
           "runs until SIGTERM or SIGINT.\n";
}

StandInOptions StandInOptions::parse(const std::vector<std::string>& arguments) {
    StandInOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Increments i so the value word is not read again as an option, and throws when the
        // option is the last word.
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size())
                throw std::invalid_argument(option + " needs a value");
            return arguments[++i];
        };
        if (option == "--identifier") {
            options.identifier = value();
        } else if (option == "--logbook") {
            options.logbook = value();
        } else if (option == "--desktop-entry-in") {
            options.desktopEntryIn = value();
        } else if (option == "--errn") {
            options.errorNumber = integerArgument<std::int32_t>(option, value());
        } else if (option == "--errs") {
            options.errorText = value();
        } else if (option == "--reply-delay-ms") {
            // Read as a 32-bit unsigned count of milliseconds, so the delay can never be negative.
            options.replyDelay = std::chrono::milliseconds(integerArgument<std::uint32_t>(option, value()));
        } else if (option == "--export-reply") {
            const std::string& mode = value();
            if (mode == "direct") {
                options.exportReply = ExportReply::directParameter;
            } else if (mode == "text") {
                options.exportReply = ExportReply::replyText;
            } else if (mode == "empty") {
                options.exportReply = ExportReply::empty;
            } else if (mode == "nothing") {
                options.exportReply = ExportReply::nothing;
            } else {
                throw std::invalid_argument("--export-reply takes direct, text, empty or nothing");
            }
        } else if (option == "--peer-port") {
            options.peerPort = integerArgument<std::uint16_t>(option, value());
        } else if (option == "--peer-ignore-deletions") {
            options.peerIgnoreDeletions = true;
        } else if (option == "--peer-log-twice") {
            options.peerLogTwice = true;
        } else if (option == "--peer-connect-from") {
            options.peerConnectFrom = value();
        } else if (option == "--peer-drop-after") {
            // A value of 0 ends the link as soon as the Ping is answered, before any message is
            // applied.
            options.peerDropAfter = integerArgument<unsigned>(option, value());
        } else if (option == "--peer-status") {
            options.peerStatus = value();
        } else {
            // Any word that is not a known option stops the parse, including a stray value after a
            // flag that takes none.
            throw std::invalid_argument("unknown option " + option);
        }
    }
    if (options.identifier.empty())
        throw std::invalid_argument("--identifier is required");
    if (options.logbook.empty())
        throw std::invalid_argument("--logbook is required");
    // --errn without --errs is allowed, but --errs alone is not.
    if (options.errorText && !options.errorNumber)
        throw std::invalid_argument("--errs needs --errn");
    return options;
}

} // namespace standin
