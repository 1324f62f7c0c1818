#pragma once

// One folder per benchmark process under the temporary folder, removed at
// exit.

#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace benchsupport {

inline const std::filesystem::path& scratchFolder(const char* prefix) {
    static const struct Folder {
        std::filesystem::path path;
        explicit Folder(const char* name) {
            std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
            path = ::mkdtemp(pattern.data());
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } folder(prefix);
    return folder.path;
}

} // namespace benchsupport
