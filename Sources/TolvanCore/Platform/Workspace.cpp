/*
 * Looks up desktop entries through the XDG data folders and counts the owners of a name on the
 * session bus. dataFolders rebuilds the search list from the environment on every call.
 * applicationLocation rejects identifiers that could leave a folder, then probes
 * "<folder>/applications/<identifier>.desktop" in folder order. runningInstanceCount filters the
 * identifier through isBusName and then asks the bus daemon's ListQueuedOwners for the name. Every
 * failure on either path gives nullopt or 0 rather than an error.
 */
#include "Platform/Workspace.hpp"

#include "Platform/SessionBus.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace tolvan::workspace {
namespace {

// Splits a colon-separated list and drops empty and relative entries. For example, "/a::rel:/b/"
// appends /a and /b/.
void appendSearchPath(std::vector<std::filesystem::path>& folders, std::string_view list) {
    std::size_t start = 0;
    // Using <= also handles the piece after the last colon, even when it is empty. After that
    // piece, start becomes size + 1 and the loop ends.
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string_view::npos)
            end = list.size();
        const std::filesystem::path folder(list.substr(start, end - start));
        if (folder.is_absolute())
            folders.push_back(folder);
        start = end + 1;
    }
}

} // namespace

std::vector<std::filesystem::path> dataFolders() {
    std::vector<std::filesystem::path> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // An empty or relative XDG_DATA_HOME falls back to HOME. An empty HOME adds no folder at all.
    if (dataHome != nullptr && std::filesystem::path(dataHome).is_absolute()) {
        folders.emplace_back(dataHome);
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        folders.push_back(std::filesystem::path(home) / ".local" / "share");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    // An empty XDG_DATA_DIRS is treated like an unset one.
    if (dataDirs != nullptr && *dataDirs != '\0') {
        appendSearchPath(folders, dataDirs);
    } else {
        appendSearchPath(folders, "/usr/local/share/:/usr/share/");
    }
    return folders;
}

std::optional<std::filesystem::path> applicationLocation(std::string_view identifier) {
    // The explicit length 2 puts NUL into the character set. The literal alone would stop at the
    // NUL and leave only "/".
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string entryName = std::string(identifier) + ".desktop";
    for (const auto& folder : dataFolders()) {
        std::filesystem::path entry = folder / "applications" / entryName;
        // The error_code overload makes an unreadable folder count as "no file" instead of
        // throwing, so the search goes on to the next folder.
        std::error_code error;
        if (std::filesystem::is_regular_file(entry, error))
            return entry;
    }
    return std::nullopt;
}

bool isBusName(std::string_view identifier) {
    const std::string name(identifier);
    // g_dbus_is_name also accepts unique names such as ":1.42", so those are excluded here to
    // leave only well-known names.
    return name.size() == identifier.size() && g_dbus_is_name(name.c_str()) &&
           !g_dbus_is_unique_name(name.c_str());
}

std::size_t runningInstanceCount(std::string_view identifier) {
    if (!isBusName(identifier))
        return 0;
    GError* error = nullptr;
    GDBusConnection* bus = platform::sessionBus(&error);
    // If the bus cannot be reached, the error is cleared and the name counts as having no
    // instances.
    if (bus == nullptr) {
        g_clear_error(&error);
        return 0;
    }
    const std::string name(identifier);
    // The call blocks for up to 5000 ms. Its reply must have the type (as): one array holding the
    // primary owner followed by the queued ones.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListQueuedOwners",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // The connection reference is dropped as soon as the call returns, whether the call succeeded
    // or failed.
    g_object_unref(bus);
    if (reply == nullptr) {
        // NameHasNoOwner and every other failure: nothing running that we can reach.
        g_clear_error(&error);
        return 0;
    }
    // Child 0 is the owner array, and its element count is the result. Both variants are released
    // before returning.
    GVariant* owners = g_variant_get_child_value(reply, 0);
    const std::size_t count = g_variant_n_children(owners);
    g_variant_unref(owners);
    g_variant_unref(reply);
    return count;
}

} // namespace tolvan::workspace
