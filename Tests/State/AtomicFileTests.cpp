#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Platform/AtomicFile.hpp"
#include "StateTestSupport.hpp"

namespace tolvan {
namespace {

TEST(AtomicFile, PiecesBeyondOneVectoredWriteArriveInOrder) {
    testing::TemporaryFolder folder;
    std::vector<std::string> storage;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        storage.push_back(i % 7 == 0 ? std::string() : std::to_string(i) + ",");
        expected += storage.back();
    }
    const std::vector<std::string_view> pieces(storage.begin(), storage.end());
    const auto path = folder.path() / "doc.json";
    files::writeAtomically(path, pieces, files::Protection::standard);
    EXPECT_EQ(files::readAll(path), expected);
    EXPECT_EQ(testing::fileNames(folder.path()), std::set<std::string>{"doc.json"});
}

TEST(AtomicFile, ProtectionDecidesThePermissionsOfTheNewDocument) {
    testing::TemporaryFolder folder;
    const mode_t previous = ::umask(0);
    const auto path = folder.path() / "doc.json";
    files::writeAtomically(path, "open", files::Protection::standard);
    EXPECT_EQ(testing::permissions(path), 0666u);
    // Replacing a readable document with a protected one leaves it owner-only.
    files::writeAtomically(path, "secret-free but private", files::Protection::ownerOnly);
    EXPECT_EQ(testing::permissions(path), 0600u);
    ::umask(previous);

    EXPECT_THROW(
        files::writeAtomically(folder.path() / "missing" / "doc.json", "x", files::Protection::standard),
        files::FileError);
    EXPECT_THROW(files::readAll(folder.path() / "absent.json"), files::FileError);
}

TEST(AtomicFile, ChunkedReaderYieldsEveryByteAcrossChunks) {
    testing::TemporaryFolder folder;
    for (const std::string& content :
         {std::string(), std::string("a"), std::string("0123456789abcdef\n", 17)}) {
        const auto path = folder.path() / "doc";
        testing::writeFile(path, content);
        for (std::size_t chunk : {1, 3, 16, 4096}) {
            files::ChunkedReader reader(path, chunk);
            EXPECT_EQ(std::string(reader.begin(), reader.end()), content) << chunk;
        }
    }
    EXPECT_THROW(files::ChunkedReader(folder.path() / "absent"), files::FileError);
}

} // namespace
} // namespace tolvan
