/*
 * Exercises the file layer against real files in temporary folders: the atomic writer, the
 * whole-file and chunked readers, the append-only journal and the removal of leftover temporaries.
 * A write goes to a dot-prefixed temporary next to the document, and hooks around the append and
 * rename steps let tests fail an append or capture the temporary's name. Each test checks both the
 * content and the folder's file names afterwards, so a temporary left behind shows up as an extra
 * name. The refusal texts are compared in full, and readAll and ChunkedReader must give the same
 * text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Platform/AtomicFile.hpp"
#include "StateTestSupport.hpp"

namespace tolvan {
namespace {

TEST(AtomicFile, ProducedPiecesArriveInOrder) {
    testing::TemporaryFolder folder;
    std::vector<std::string> storage;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        // Pieces 0, 7, 14 and so on are empty, so the writer callback must accept zero-length
        // writes; the expected text is the pieces joined in the order they were produced.
        storage.push_back(i % 7 == 0 ? std::string() : std::to_string(i) + ",");
        expected += storage.back();
    }
    const auto path = folder.path() / "doc.json";
    files::writeAtomically(
        path,
        [&storage](const std::function<void(std::string_view)>& write) {
            for (const std::string& piece : storage)
                write(piece);
        },
        files::Protection::standard);
    EXPECT_EQ(files::readAll(path), expected);
    // Only the document itself is left: the temporary used for the write was renamed over it.
    EXPECT_EQ(testing::fileNames(folder.path()), std::set<std::string>{"doc.json"});
}

TEST(AtomicFile, ProtectionDecidesThePermissionsOfTheNewDocument) {
    testing::TemporaryFolder folder;
    // With the umask cleared, the mode a write creates shows unmasked: 0666 for standard and 0600
    // for ownerOnly. The old mask is restored before the checks that throw.
    const mode_t previous = ::umask(0);
    const auto path = folder.path() / "doc.json";
    files::writeAtomically(path, "open", files::Protection::standard);
    EXPECT_EQ(testing::permissions(path), 0666u);
    // Replacing a readable document with a protected one leaves it owner-only.
    files::writeAtomically(path, "secret-free but private", files::Protection::ownerOnly);
    EXPECT_EQ(testing::permissions(path), 0600u);
    ::umask(previous);

    // A missing parent folder is not created: the write fails with FileError instead.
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
        // For the 17-byte content, chunk 3 gives five full reads and one of 2 bytes, chunk 16
        // leaves 1 byte for a second read, and 4096 reads it all at once; the empty file yields no
        // bytes at any size.
        for (std::size_t chunk : {1, 3, 16, 4096}) {
            files::ChunkedReader reader(path, chunk);
            EXPECT_EQ(std::string(reader.begin(), reader.end()), content) << chunk;
        }
    }
    // A missing file fails in the constructor, before any iteration.
    EXPECT_THROW(files::ChunkedReader(folder.path() / "absent"), files::FileError);
}

// The text of the FileError that `read` throws, or "" when it throws none.
template <typename Read> std::string failureOf(Read read) {
    // Returning the message lets the callers compare the exact text, including the quoted path.
    try {
        read();
    } catch (const files::FileError& error) {
        return error.what();
    }
    return "";
}

TEST(AtomicFile, ReadingRefusesWhatIsNotARegularFileAndWhatIsTooLarge) {
    testing::TemporaryFolder folder;
    const auto fifo = folder.path() / "fifo.json";
    // Reading a FIFO would wait for a writer, so the test expects a refusal here and not a hang.
    const testing::FifoTrap trap(fifo);
    const auto zero = folder.path() / "zero.json";
    // The link resolves to a character device that never ends when read, so it has to be refused
    // by its type, not by its size.
    std::filesystem::create_symlink("/dev/zero", zero);
    const auto large = folder.path() / "large.json";
    testing::writeOversizedFile(large);

    const std::pair<std::filesystem::path, std::string> cases[] = {
        {fifo, "it is not a regular file"},
        {zero, "it is not a regular file"},
        {folder.path(), "it is not a regular file"},
        {large, "it is larger than 1 GiB"},
    };
    // Both readers must fail with the same text, of the form: Could not read "<path>": <reason>.
    for (const auto& [path, reason] : cases) {
        const std::string expected = "Could not read \"" + path.string() + "\": " + reason;
        EXPECT_EQ(failureOf([&] { files::readAll(path); }), expected);
        EXPECT_EQ(failureOf([&] { files::ChunkedReader reader(path); }), expected);
    }
    // A link to a regular file is read through.
    testing::writeFile(folder.path() / "doc.json", "{}");
    std::filesystem::create_symlink(folder.path() / "doc.json", folder.path() / "link.json");
    EXPECT_EQ(files::readAll(folder.path() / "link.json"), "{}");

    // Making an AppendFile on the FIFO does not fail; the refusal comes from the first append and
    // says "open" instead of "read".
    files::AppendFile journal(fifo);
    EXPECT_EQ(failureOf([&] { journal.append("line\n"); }),
              "Could not open \"" + fifo.string() + "\": it is not a regular file");
}

TEST(AtomicFile, AppendFileGrowsByFlushedAppendsAndCanBeCut) {
    testing::TemporaryFolder folder;
    files::AppendFile journal(folder.path() / "doc.journal");
    // Cutting a journal that was never written creates no file.
    journal.truncate(0);
    EXPECT_FALSE(files::exists(journal.path()));
    journal.append("one\n");
    journal.append("two\n");
    EXPECT_EQ(files::readAll(journal.path()), "one\ntwo\n");
    // Cutting to 4 bytes keeps "one\n" and drops "two\n", and the next append goes on from that
    // length.
    journal.truncate(4);
    journal.append("three\n");
    EXPECT_EQ(files::readAll(journal.path()), "one\nthree\n");
    {
        // The hook throws before the bytes reach the file, so the failed append leaves the content
        // unchanged.
        files::ScopedBeforeAppendHook failing([](const std::filesystem::path&, std::string_view) {
            throw files::FileError("No space left on device");
        });
        EXPECT_THROW(journal.append("four\n"), files::FileError);
    }
    EXPECT_EQ(files::readAll(journal.path()), "one\nthree\n");
}

TEST(AtomicFile, OnlyOurLeftoverTemporariesOfTheChosenDocumentsAreRemoved) {
    testing::TemporaryFolder folder;
    // A leftover name is a dot, the document's name, ".tmp-" and twelve lowercase hex digits; each
    // entry in others breaks exactly one of these parts.
    const std::set<std::string> leftovers = {".settings.json.tmp-0123456789ab", ".doc.json.tmp-ffffffffffff"};
    const std::set<std::string> others = {
        "settings.json",
        ".other.json.tmp-0123456789ab",    // another document's
        ".settings.json.tmp-0123456789",   // too short a suffix
        ".settings.json.tmp-0123456789AB", // not our digits
        "settings.json.tmp-0123456789ab",  // no leading dot
        ".settings.json.temp-0123456789ab",
        ".tmp-0123456789ab",
    };
    for (const auto& name : leftovers)
        testing::writeFile(folder.path() / name, "{\"whole\": \"copy\"}");
    for (const auto& name : others)
        testing::writeFile(folder.path() / name, "{}");
    // A folder and a symlink with matching names must survive: only regular files are removed.
    std::filesystem::create_directory(folder.path() / ".doc.json.tmp-aaaaaaaaaaaa");
    std::filesystem::create_symlink(folder.path() / "settings.json",
                                    folder.path() / ".doc.json.tmp-bbbbbbbbbbbb");

    // The predicate picks the documents whose temporaries may go; the other documents' temporaries
    // stay.
    files::removeLeftoverTemporaries(folder.path(), [](std::string_view document) {
        return document == "settings.json" || document == "doc.json";
    });
    std::set<std::string> expected = others;
    expected.insert(".doc.json.tmp-aaaaaaaaaaaa");
    expected.insert(".doc.json.tmp-bbbbbbbbbbbb");
    EXPECT_EQ(testing::fileNames(folder.path()), expected);
    EXPECT_TRUE(files::isTemporaryOf(".settings.json.tmp-0123456789ab", "settings.json"));
    EXPECT_FALSE(files::isTemporaryOf(".settings.json.tmp-0123456789ab", "doc.json"));
    // The names match what the writes use.
    std::string temporaryName;
    {
        // The hook sees the temporary path just before the rename, so the name that a real write
        // uses is checked against the same rule.
        files::ScopedBeforeRenameHook seen(
            [&](const std::filesystem::path& temporary) { temporaryName = temporary.filename().string(); });
        files::writeAtomically(folder.path() / "doc.json", "{}", files::Protection::standard);
    }
    EXPECT_TRUE(files::isTemporaryOf(temporaryName, "doc.json")) << temporaryName;

    // A missing folder has none.
    files::removeLeftoverTemporaries(folder.path() / "missing", [](std::string_view) { return true; });
}

} // namespace
} // namespace tolvan
