#pragma once

// The ledger's contact links in a compact table. Nearly every text of a
// link is a SHA-256 in lower-case hex (the key, the identity hash, the
// content hashes); those are held as 32-byte digests in one table, any other
// text in one shared block of text, and each link as a fixed-size record
// found through an open-addressing index: a few allocations for the whole
// table instead of several per link. Links come out as ContactLink values.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Sha256.hpp"
#include "State/LedgerSlots.hpp"

namespace tolvan {

struct ContactLink;

// A link's fields as texts held elsewhere, such as in a parsed document.
struct ContactLinkView {
    std::string_view rumlogID;
    std::optional<std::int64_t> wavelogID;
    std::string_view semanticIdentityHash;
    std::optional<std::string_view> rumlogContentHash;
    std::optional<std::string_view> wavelogContentHash;
    std::optional<std::chrono::system_clock::time_point> lastSeenInRumlog;
    std::optional<std::chrono::system_clock::time_point> lastSeenInWavelog;
};

class LedgerLinks {
public:
    std::size_t size() const noexcept { return records_.size(); }
    bool empty() const noexcept { return records_.empty(); }
    void clear();
    void reserve(std::size_t count);

    std::optional<ContactLink> find(std::string_view key) const;
    // Some link holding the Wavelog id.
    std::optional<ContactLink> findByWavelogID(std::int64_t wavelogID) const;
    // Stores the link under the key, replacing whole a link stored there.
    void put(std::string_view key, const ContactLink& link);
    void put(std::string_view key, const ContactLinkView& link);
    // As put, cheaper while the keys come as SHA-256s in increasing order
    // (as a document holds them); finishInOrder (or any lookup or other
    // change) indexes them.
    void putInOrder(std::string_view key, const ContactLinkView& link);
    void finishInOrder() const;

    // Calls `visit(key, link)` for every link, keys in byte order.
    void forEachInKeyOrder(const std::function<void(std::string_view key, const ContactLink& link)>& visit) const;

private:
    // A text: a digest (index into digests_), a piece of text_, or absent.
    struct Text {
        static constexpr std::uint32_t absentTag = 0xFFFFFFFFu;
        static constexpr std::uint32_t digestTag = 0x80000000u;
        std::uint32_t offset = 0;
        std::uint32_t length = absentTag;
        bool absent() const noexcept { return length == absentTag; }
        bool digest() const noexcept { return length == digestTag; }
        bool operator==(const Text&) const = default;
    };
    struct Record {
        Text key;
        Text rumlogID;
        Text semanticIdentityHash;
        Text rumlogContentHash;
        Text wavelogContentHash;
        std::int64_t wavelogID = 0;
        std::int64_t lastSeenInRumlog = 0;
        std::int64_t lastSeenInWavelog = 0;
        std::uint8_t present = 0; // bits: wavelog id, the two times
    };
    using Digest = Sha256Digest;

    // A key as looked up: its digest (when it is a SHA-256) and hash, made once.
    struct Key {
        explicit Key(std::string_view keyText);
        std::string_view text;
        Digest digest;
        bool isDigest;
        std::uint64_t hash = 0;
    };

    template <typename Link> void putLink(std::string_view key, const Link& link);
    // Sets the fields of the record but its key from the link.
    template <typename Link> void fill(Record& record, std::string_view key, const Link& link);
    void compactText();
    // Indexes every record in an index for at least `count`.
    void buildIndex(std::size_t count) const;
    Text store(std::string_view text);
    Text store(const Key& key);
    Text store(const Digest& digest);
    Text storeText(std::string_view text);
    // Gives back a replaced field's room unless it shares another's text.
    void release(const Text& text, const Text& sharedWith, const Text& alsoSharedWith);
    std::string text(const Text& text) const;
    void appendText(std::string& out, const Text& text) const;
    bool matches(const Text& stored, const Key& key) const;
    ContactLink link(const Record& record) const;

    // The hash of Key(text of the key).
    std::uint64_t hashOf(const Text& key) const;
    std::size_t recordOf(std::uint32_t slot) const noexcept { return slots_.number(slot) - 1u; }
    // The slot of the key in the index: its record's, or the empty one to take.
    std::size_t slotOf(const Key& key) const;
    void grow();

    std::vector<Record> records_;
    std::vector<Digest> digests_;
    std::vector<std::uint32_t> freeDigests_;
    std::string text_;
    std::size_t unusedText_ = 0;
    // A power of two in size. Links put in order are indexed on first use;
    // like every member, not safe against concurrent use.
    mutable std::vector<std::uint32_t> index_;
    mutable ledger::LedgerSlots slots_;
    // How many of the records (the last ones) are not in the index yet.
    mutable std::size_t unindexed_ = 0;
};

} // namespace tolvan
