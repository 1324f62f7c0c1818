// Application lookup through desktop entries in the XDG data folders.

#include "Platform/Workspace.hpp"
#include "Support/RumlogStandInProcess.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tolvan {
namespace {

// Sets an environment variable for one scope.
class ScopedVariable {
public:
    // Remembers any value already set, so that the destructor can put it back; the 1 given to
    // setenv overwrites an existing value.
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* current = std::getenv(name))
            previous_ = current;
        ::setenv(name, value.c_str(), 1);
    }
    // Puts back the earlier value, or removes the variable when there was none, so later tests see
    // the environment unchanged.
    ~ScopedVariable() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Keeps the caller's pointer and no copy, so the name must outlive the object; string literals
    // do.
    const char* name_;
    std::optional<std::string> previous_;
};

void touch(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    // A minimal application entry, with its parent folders created first.
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=Test\n";
}

TEST(Workspace, FindsDesktopEntriesInTheDataFoldersInOrder) {
    testsupport::ScratchFolder scratch("workspace");
    const auto home = scratch.path() / "home", system = scratch.path() / "system";
    // The same entry in both places: the one under XDG_DATA_HOME must win.
    touch(home / "applications" / "org.example.Both.desktop");
    touch(system / "applications" / "org.example.Both.desktop");
    touch(system / "applications" / "org.example.System.desktop");
    // A folder named like an entry must not be taken for one.
    std::filesystem::create_directories(system / "applications" / "org.example.Folder.desktop");
    touch(scratch.path() / "org.example.Outside.desktop");
    // The entry sits under the working directory, reachable only through the relative "relative"
    // entry in XDG_DATA_DIRS. The test expects no result for it, so relative data folders are
    // skipped.
    touch(std::filesystem::current_path() / "relative" / "applications" / "org.example.Relative.desktop");

    ScopedVariable dataHome("XDG_DATA_HOME", home.string());
    ScopedVariable dataDirs("XDG_DATA_DIRS", "relative:" + system.string());
    EXPECT_EQ(workspace::applicationLocation("org.example.Both"),
              home / "applications" / "org.example.Both.desktop");
    EXPECT_EQ(workspace::applicationLocation("org.example.System"),
              system / "applications" / "org.example.System.desktop");
    // Unknown names, folders, names that climb out of the applications folder, dot names and the
    // empty name all give nullopt.
    for (const char* missing : {"org.example.Missing", "org.example.Folder", "org.example.Relative",
                                "../../org.example.Outside", "..", ".", ""}) {
        EXPECT_EQ(workspace::applicationLocation(missing), std::nullopt) << missing;
    }
    std::filesystem::remove_all(std::filesystem::current_path() / "relative");
}

TEST(Workspace, CountsNothingForNamesThatCannotBeOnTheBus) {
    for (const char* name : {"", "no-dots", ":1.42", "org..example", "org.example.", "org/example"}) {
        EXPECT_EQ(workspace::runningInstanceCount(name), 0u) << name;
    }
    // A well-formed bus name that nothing owns also counts zero.
    EXPECT_EQ(workspace::runningInstanceCount(testsupport::uniqueBusIdentifier()), 0u);
}

} // namespace
} // namespace tolvan
