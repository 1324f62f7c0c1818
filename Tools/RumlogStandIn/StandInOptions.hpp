#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// How the stand-in answers "Adi2".
enum class ExportReply {
    directParameter, // the ADIF text as the reply's "----" parameter
    replyText,       // the reply is the ADIF text itself
    empty,           // an empty text as the "----" parameter
    nothing          // a reply without any text
};

struct StandInOptions {
    std::string identifier;                              // session-bus name and desktop-entry id
    std::filesystem::path logbook;                       // the ".rlog" file, created when missing
    std::optional<std::filesystem::path> desktopEntryIn; // XDG data folder to install the desktop entry into
    std::optional<std::int32_t> errorNumber;             // answer every event with this "errn"
    std::optional<std::string> errorText;                // ... and this "errs"
    std::chrono::milliseconds replyDelay{0};             // wait this long before answering
    ExportReply exportReply = ExportReply::directParameter;
    std::optional<std::uint16_t> peerPort;      // run the network peer side on this port
    bool peerIgnoreDeletions = false;           // log replacements without deleting the old contact
    bool peerLogTwice = false;                  // log every contact twice
    std::optional<std::string> peerConnectFrom; // connect to the agent from this (loopback) address
    std::optional<unsigned> peerDropAfter;      // end the link after this many messages (0: after the Ping)
    std::optional<std::filesystem::path> peerStatus; // append what the peer side does, one line each

    // Throws std::invalid_argument with a message for the user.
    static StandInOptions parse(const std::vector<std::string>& arguments);
    static const char* usage();
};

} // namespace standin
