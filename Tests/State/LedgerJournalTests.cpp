// The ledger's journal against unusual files in the state folder: a planted
// link, a folder that cannot be written, a journal of another ledger.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <thread>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "Platform/IsoDate.hpp"
#include "Platform/Json.hpp"
#include "State/SyncLedger.hpp"
#include "StateTestSupport.hpp"

namespace tolvan {
namespace {

using testing::TemporaryFolder;

const TimePoint someTime = *isodate::parse("2024-01-05T09:30:15Z");

PendingOperation operation(const std::string& payloadHash) {
    PendingOperation entry;
    entry.id = Uuid::random();
    entry.rumlogID = payloadHash;
    entry.payloadHash = payloadHash;
    entry.createdAt = someTime;
    return entry;
}

ContactLink link(const std::string& rumlogID, std::optional<std::int64_t> wavelogID = std::nullopt) {
    return ContactLink{rumlogID, wavelogID, rumlogID, std::nullopt, std::nullopt, someTime, someTime};
}

// The journal's checksum, written out again here so that lines in the form
// of an older agent can be made.
std::string journalLine(const std::string& json) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (char byte : json) {
        c ^= static_cast<unsigned char>(byte);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    char sum[9];
    std::snprintf(sum, sizeof sum, "%08x", c ^ 0xFFFFFFFFu);
    return std::string(sum) + " " + json + "\n";
}

// The journal's lines without their "ledgerID" member, as an older agent
// wrote them.
std::string withoutLedgerIDs(const std::string& journal) {
    std::string out;
    for (std::size_t at = 0; at < journal.size();) {
        const std::size_t end = journal.find('\n', at);
        std::string json = journal.substr(at + 9, end - at - 9);
        const std::size_t member = json.rfind(",\"ledgerID\":");
        EXPECT_NE(member, std::string::npos) << json;
        json = json.substr(0, member) + "}";
        out += journalLine(json);
        at = end + 1;
    }
    return out;
}

// The document without its "ledgerID" member, as an older agent wrote it.
std::string withoutLedgerID(const std::string& document) {
    const std::size_t member = document.find("  \"ledgerID\" : ");
    EXPECT_NE(member, std::string::npos);
    return document.substr(0, member) + document.substr(document.find('\n', member) + 1);
}

class LedgerJournalTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::filesystem::path path = folder.path() / "state" / "ledger.json";
    std::filesystem::path journal = folder.path() / "state" / "ledger.journal";
    PendingOperation op = operation("hash-1");

    // A document large enough that the next few changes stay in the journal.
    void writeDocument(const std::filesystem::path& document) const {
        SyncLedger ledger(document);
        for (int i = 0; i < 20; ++i)
            ledger.upsert(link("filler-" + std::to_string(i)));
    }
    // A document with an enqueue, a mark and a link in its journal.
    void writeLedgerWithJournal() const {
        writeDocument(path);
        SyncLedger ledger(path);
        ledger.enqueue(op);
        ledger.mark(op.id, DeliveryState::deliveryUnknown, "timed out", true);
        ledger.upsert(link("a", 1));
        ASSERT_GT(std::filesystem::file_size(journal), 0u);
    }
    // The document's links and the journal's changes; `delivered` when
    // the operation was marked so later.
    void expectJournalChanges(const SyncLedger& ledger, bool delivered = false) const {
        EXPECT_EQ(ledger.contactLink("a"), link("a", 1));
        EXPECT_EQ(ledger.contactLink("filler-7"), link("filler-7"));
        if (delivered) {
            EXPECT_TRUE(ledger.pendingOperations().empty());
            return;
        }
        ASSERT_EQ(ledger.pendingOperations().size(), 1u);
        EXPECT_EQ(ledger.pendingOperations()[0].state, DeliveryState::deliveryUnknown);
        EXPECT_EQ(ledger.pendingOperations()[0].attempts, 1);
    }
};

TEST_F(LedgerJournalTest, LinkAtTheJournalPathIsReplacedAndItsTargetNeverTouched) {
    const std::filesystem::path target = folder.path() / "elsewhere" / "notes.txt";
    for (const bool withDocument : {true, false}) {
        SCOPED_TRACE(withDocument ? "beside a document" : "without a document");
        std::filesystem::remove_all(path.parent_path());
        std::filesystem::remove_all(target.parent_path());
        std::filesystem::create_directories(target.parent_path());
        // The target holds a whole journal line of this very ledger: were it
        // read, the link "planted" would appear.
        if (withDocument) {
            writeDocument(path);
            SyncLedger(path).upsert(link("planted"));
            std::filesystem::rename(journal, target);
        } else {
            std::filesystem::create_directories(path.parent_path());
            testing::writeFile(target, "the user's own notes\n");
        }
        const std::string targetBytes = files::readAll(target);
        std::filesystem::create_symlink(target, journal);

        {
            SyncLedger ledger(path);
            EXPECT_FALSE(ledger.contactLink("planted"));
            ledger.enqueue(op);
            ledger.upsert(link("a", 1));
        }
        EXPECT_EQ(files::readAll(target), targetBytes);
        EXPECT_FALSE(std::filesystem::is_symlink(journal));
        SyncLedger reopened(path);
        EXPECT_EQ(reopened.contactLink("a"), link("a", 1));
        EXPECT_EQ(reopened.pendingOperations().size(), 1u);
        EXPECT_FALSE(reopened.contactLink("planted"));
        EXPECT_EQ(files::readAll(target), targetBytes);
    }
}

// Runs `body` on a thread of its own mount namespace in which `folder` is
// mounted read-only: a folder that even root cannot write. False when the
// system does not allow it.
bool inReadOnlyFolder(const std::filesystem::path& readOnly, const std::function<void()>& body) {
    bool mounted = false;
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, readOnly.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return;
        mounted = true;
        body();
    }).join();
    return mounted;
}

TEST_F(LedgerJournalTest, OpeningOnAFullDiskOrInAReadOnlyFolderOnlyReads) {
    struct Case {
        const char* what;
        std::function<bool(const std::function<void()>&)> condition;
    };
    const Case cases[] = {
        {"a full disk",
         [](const std::function<void()>& body) {
             const auto full = [](const auto&...) -> void { throw files::FileError("No space left on device"); };
             files::ScopedBeforeRenameHook rename(full);
             files::ScopedBeforeAppendHook append(full);
             body();
             return true;
         }},
        {"a read-only folder",
         [this](const std::function<void()>& body) { return inReadOnlyFolder(path.parent_path(), body); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(path.parent_path());
        writeLedgerWithJournal();
        // A torn line and a leftover temporary, as a crash leaves them.
        testing::writeFile(journal, files::readAll(journal) + "0123abcd {\"link\"");
        testing::writeFile(path.parent_path() / ".ledger.json.tmp-0123456789ab", "{}");
        const std::string document = files::readAll(path);
        const std::string journalText = files::readAll(journal);

        std::optional<SyncLedger> ledger;
        const bool ran = c.condition([&] {
            ledger.emplace(path);
            expectJournalChanges(*ledger);
            EXPECT_EQ(files::readAll(path), document);
            EXPECT_EQ(files::readAll(journal), journalText);
            // A later change reports its failure as ever.
            EXPECT_THROW(ledger->upsert(link("b")), files::FileError);
            EXPECT_THROW(ledger->mark(op.id, DeliveryState::delivered, std::nullopt, false), files::FileError);
            EXPECT_EQ(files::readAll(path), document);
        });
        if (!ran) {
            ADD_FAILURE() << "no read-only mount here: " << std::strerror(errno);
            continue;
        }

        // Once the folder can be written again, the next change carries the
        // failed ones.
        ledger->upsert(link("c"));
        SyncLedger reopened(path);
        expectJournalChanges(reopened, true);
        EXPECT_EQ(reopened.contactLink("b"), link("b"));
        EXPECT_EQ(reopened.contactLink("c"), link("c"));
    }
}

TEST_F(LedgerJournalTest, JournalOfAnotherLedgerIsRefusedAndNothingChanged) {
    writeLedgerWithJournal();
    const std::filesystem::path other = folder.path() / "other" / "ledger.json";
    writeDocument(other);
    {
        SyncLedger ledger(other);
        ledger.upsert(link("from-another-ledger"));
        ledger.enqueue(operation("hash-2"));
    }
    const std::string document = files::readAll(path);
    const std::string foreign = files::readAll(other.parent_path() / "ledger.journal");
    testing::writeFile(journal, foreign);
    try {
        SyncLedger ledger(path);
        ADD_FAILURE() << "the journal of another ledger was replayed";
    } catch (const json::DecodingError& error) {
        EXPECT_STREQ(error.what(), "The journal \"ledger.journal\" belongs to another ledger than "
                                   "\"ledger.json\"; neither file was changed.");
    }
    EXPECT_EQ(files::readAll(path), document);
    EXPECT_EQ(files::readAll(journal), foreign);

    // A document of an older agent has no id: a journal naming one is
    // another ledger's too.
    testing::writeFile(path, withoutLedgerID(document));
    EXPECT_THROW(SyncLedger{path}, json::DecodingError);
    EXPECT_EQ(files::readAll(journal), foreign);
}

TEST_F(LedgerJournalTest, JournalsOfOlderAgentsStillReplay) {
    writeLedgerWithJournal();
    const std::string document = files::readAll(path);
    const std::string olderJournal = withoutLedgerIDs(files::readAll(journal));
    for (const bool olderDocument : {false, true}) {
        SCOPED_TRACE(olderDocument ? "document without an id" : "document with an id");
        testing::writeFile(path, olderDocument ? withoutLedgerID(document) : document);
        testing::writeFile(journal, olderJournal);
        {
            files::ScopedBeforeRenameHook readOnly(
                [](const std::filesystem::path&) { throw files::FileError("Read-only file system"); });
            expectJournalChanges(SyncLedger(path));
        }
        SyncLedger ledger(path);
        expectJournalChanges(ledger);
        // Folded in, the document names its ledger and the journal's lines
        // name the same one.
        const json::Json folded = json::parse(files::readAll(path));
        ASSERT_TRUE(folded.contains("ledgerID"));
        ledger.upsert(link("after"));
        EXPECT_NE(files::readAll(journal).find(folded["ledgerID"].get<std::string>()), std::string::npos);
        EXPECT_EQ(SyncLedger(path).contactLink("after"), link("after"));
    }

    // Without the id the first change rewrites the document to give it one,
    // so that no line ever names an id its document lacks.
    testing::writeFile(path, withoutLedgerID(document));
    std::filesystem::remove(journal);
    SyncLedger(path).upsert(link("first"));
    EXPECT_TRUE(json::parse(files::readAll(path)).contains("ledgerID"));
    EXPECT_EQ(SyncLedger(path).contactLink("first"), link("first"));
}

} // namespace
} // namespace tolvan
