#pragma once

// Helpers shared by the peer-link tests: temporary files, an independent
// property-list reader (Python's plistlib) and loopback sockets.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace peertest {

// A file in a fresh folder that is removed with the object.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& name) {
        static std::atomic<int> counter{0};
        folder_ = std::filesystem::temp_directory_path() /
                  ("tolvan-peer-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(folder_);
        path_ = folder_ / name;
    }
    ~TemporaryFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& bytes) const {
        std::ofstream out(path_, std::ios::binary);
        out << bytes;
    }

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

// Python 3 reads a keyed archive with plistlib and prints its root object as
// JSON: {"archiver", "version", "top", "null", "classname", "classes",
// "classDictionaries": {name: count}, "values": {key: {"kind", "value"}}}.
inline nlohmann::json plistlibView(const std::string& archive) {
    static const char* script = R"PY(
import json, plistlib, sys
with open(sys.argv[1], 'rb') as f:
    top = plistlib.load(f, fmt=plistlib.FMT_BINARY)
objects = top['$objects']
def classes_of(obj):
    c = objects[obj['$class'].data]
    return c['$classname'], c['$classes']
def view(v):
    if isinstance(v, plistlib.UID):
        if v.data == 0:
            return {'kind': 'null', 'value': None}
        o = objects[v.data]
        if isinstance(o, str):
            return {'kind': 'string', 'value': o}
        name, _ = classes_of(o)
        return {'kind': 'object:' + name, 'value': o.get('NS.time')}
    if isinstance(v, bool):
        return {'kind': 'bool', 'value': v}
    if isinstance(v, int):
        return {'kind': 'int', 'value': v}
    if isinstance(v, float):
        return {'kind': 'real', 'value': v}
    return {'kind': type(v).__name__, 'value': None}
root_uid = top['$top']['root']
root = objects[root_uid.data]
name, chain = classes_of(root)
counts = {}
for o in objects:
    if isinstance(o, dict) and '$classname' in o:
        counts[o['$classname']] = counts.get(o['$classname'], 0) + 1
print(json.dumps({
    'archiver': top['$archiver'], 'version': top['$version'],
    'top': {k: (v.data if isinstance(v, plistlib.UID) else None) for k, v in top['$top'].items()},
    'null': objects[0], 'classname': name, 'classes': chain, 'classDictionaries': counts,
    'values': {k: view(v) for k, v in root.items() if k != '$class'}}))
)PY";
    TemporaryFile scriptFile("view.py");
    scriptFile.write(script);
    TemporaryFile archiveFile("archive.plist");
    archiveFile.write(archive);
    std::string command =
        "python3 '" + scriptFile.path().string() + "' '" + archiveFile.path().string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "python3 could not be started";
        return {};
    }
    std::string output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int status = ::pclose(pipe);
    if (status != 0) {
        ADD_FAILURE() << "python3 failed to read the archive (status " << status << ")";
        return {};
    }
    return nlohmann::json::parse(output);
}

} // namespace peertest
