#pragma once

// Finding an application and counting its running instances by application
// identifier. An application is installed when a desktop entry
// "<identifier>.desktop" lies in the "applications" folder of one of the XDG
// data folders; every running instance asks for the session-bus name
// "<identifier>" with queueing allowed, so the owners of that name (the
// primary one and the queued ones) are its running instances.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvan::workspace {

// The XDG data folders, most important first: $XDG_DATA_HOME (else
// ~/.local/share), then $XDG_DATA_DIRS (else /usr/local/share and
// /usr/share). Read from the environment on every call; relative entries are
// ignored, as the XDG rules demand.
std::vector<std::filesystem::path> dataFolders();

// The desktop entry of the application, or nullopt. An identifier that could
// name anything but a file in those folders (empty, "." or "..", holding a
// "/" or a NUL) finds nothing.
std::optional<std::filesystem::path> applicationLocation(std::string_view identifier);

// True when `identifier` can be a well-known session-bus name.
bool isBusName(std::string_view identifier);

// The number of owners, primary and queued, of the session-bus name
// `identifier`; 0 when the name is not a valid bus name, has no owner or the
// session bus cannot be reached.
std::size_t runningInstanceCount(std::string_view identifier);

} // namespace tolvan::workspace
