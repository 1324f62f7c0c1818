/*
 * Keeps contact links packed: texts that parse as digests go to digests_, other texts are appended
 * to text_, and each link is a Record of Text references found through index_, an open-addressing
 * table probed linearly. putLink grows the index to stay at most half full, replaces a held record
 * in place and releases its old texts; putInOrder appends increasing digest keys unindexed until
 * finishInOrder, find or putLink builds the index. Released text stays in text_ until compactText
 * rewrites it, and released digest slots are reused.
 */
#include "State/LedgerLinks.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "Platform/Sha256.hpp"
#include "State/LedgerRecords.hpp"

namespace tolvan {
namespace {

// The digest of a 64-character lower-case hex text.
bool parseDigest(std::string_view text, Sha256Digest& digest) noexcept {
    const std::optional<Sha256Digest> parsed = digestOfHex(text);
    if (parsed)
        digest = *parsed;
    return parsed.has_value();
}

void appendHex(std::string& out, const Sha256Digest& digest) {
    const std::size_t at = out.size();
    out.resize(at + 2 * digest.size());
    writeHex(digest, out.data() + at);
}

constexpr std::uint8_t hasWavelogID = 1;
constexpr std::uint8_t hasLastSeenInRumlog = 2;
constexpr std::uint8_t hasLastSeenInWavelog = 4;

} // namespace

void LedgerLinks::clear() {
    records_.clear();
    digests_.clear();
    freeDigests_.clear();
    text_.clear();
    unusedText_ = 0;
    index_.clear();
    unindexed_ = 0;
}

void LedgerLinks::reserve(std::size_t count) {
    records_.reserve(count);
    digests_.reserve(count * 2);
    // Links put in order are indexed once they are all there.
    if (unindexed_ == 0)
        buildIndex(count);
}

void LedgerLinks::buildIndex(std::size_t count) const {
    // The smallest power of two, at least 16, with room for twice count: count 100 gives 256
    // slots, which keeps the index at most half full.
    std::size_t slots = 16;
    while (slots < count * 2)
        slots *= 2;
    // An index already large enough with every record in it is kept; otherwise it is rebuilt,
    // never smaller than before.
    if (slots <= index_.size() && unindexed_ == 0)
        return;
    index_.assign(std::max(slots, index_.size()), 0);
    slots_ = ledger::LedgerSlots::forSize(index_.size());
    unindexed_ = 0;
    // The keys are distinct: each takes the first free slot.
    const std::size_t mask = index_.size() - 1;
    constexpr std::size_t ahead = 16;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        // Prefetches the slot of the record 16 ahead, only for digest keys, whose hash is a copy
        // of the digest's first eight bytes rather than a rehash of the text.
        if (i + ahead < records_.size() && records_[i + ahead].key.digest())
            __builtin_prefetch(&index_[hashOf(records_[i + ahead].key) & mask], 1);
        const std::uint64_t hash = hashOf(records_[i].key);
        std::size_t slot = hash & mask;
        while (index_[slot] != 0)
            slot = (slot + 1) & mask;
        index_[slot] = slots_.value(hash, i);
    }
}

void LedgerLinks::finishInOrder() const {
    // Capacity counts because reserve may have sized records_ for links still to come, so the
    // index takes them without another rebuild.
    if (unindexed_ != 0)
        buildIndex(std::max(records_.size(), records_.capacity()));
}

LedgerLinks::Key::Key(std::string_view keyText) : text(keyText), isDigest(parseDigest(keyText, digest)) {
    if (isDigest) {
        // A SHA-256 is its own hash.
        std::memcpy(&hash, digest.data(), sizeof hash);
    } else {
        // Text keys are hashed with std::hash and folded so high bits reach the low ones the index
        // mask keeps.
        hash = std::hash<std::string_view>{}(keyText);
        hash ^= hash >> 29;
    }
}

std::uint64_t LedgerLinks::hashOf(const Text& key) const {
    if (key.digest()) {
        std::uint64_t hash = 0;
        std::memcpy(&hash, digests_[key.offset].data(), sizeof hash);
        return hash;
    }
    // A text key never parses as a digest, since store would have kept it as one, so this hash
    // equals the one made when the key was looked up.
    return Key(text(key)).hash;
}

bool LedgerLinks::matches(const Text& stored, const Key& key) const {
    // A digest and a text never match: a key that parses as a digest is always stored as one.
    if (stored.digest())
        return key.isDigest && key.digest == digests_[stored.offset];
    return !key.isDigest && !stored.absent() &&
           std::string_view(text_).substr(stored.offset, stored.length) == key.text;
}

std::size_t LedgerLinks::slotOf(const Key& key) const {
    const std::size_t mask = index_.size() - 1;
    // Probing ends because the index always has a free slot: putLink keeps it at most half full
    // and find returns early on an empty index.
    for (std::size_t slot = key.hash & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t entry = index_[slot];
        if (entry == 0 || (slots_.holds(entry, key.hash) && matches(records_[recordOf(entry)].key, key)))
            return slot;
    }
}

void LedgerLinks::grow() {
    // Doubles the records' room, at least 8, and reserve then rebuilds the index: from empty,
    // reserve(8) gives 16 slots.
    reserve(std::max<std::size_t>(records_.size() * 2, 8));
}

LedgerLinks::Text LedgerLinks::store(std::string_view value) {
    Digest digest;
    if (parseDigest(value, digest))
        return store(digest);
    return storeText(value);
}

LedgerLinks::Text LedgerLinks::store(const Key& key) {
    return key.isDigest ? store(key.digest) : storeText(key.text);
}

LedgerLinks::Text LedgerLinks::store(const Digest& digest) {
    Text stored{0, Text::digestTag};
    // Freed digest slots are reused, last freed first, before digests_ grows.
    if (!freeDigests_.empty()) {
        stored.offset = freeDigests_.back();
        freeDigests_.pop_back();
        digests_[stored.offset] = digest;
    } else {
        stored.offset = static_cast<std::uint32_t>(digests_.size());
        digests_.push_back(digest);
    }
    return stored;
}

LedgerLinks::Text LedgerLinks::storeText(std::string_view value) {
    Text stored{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(value.size())};
    text_ += value;
    return stored;
}

void LedgerLinks::release(const Text& released, const Text& sharedWith, const Text& alsoSharedWith) {
    // A field may share the text of the key or of the RUMlog id.
    if (released.absent() || released == sharedWith || released == alsoSharedWith)
        return;
    // A digest slot is freed for reuse at once; text bytes stay in text_, counted in unusedText_
    // until compactText drops them.
    if (released.digest())
        freeDigests_.push_back(released.offset);
    else
        unusedText_ += released.length;
}

std::string LedgerLinks::text(const Text& stored) const {
    std::string out;
    appendText(out, stored);
    return out;
}

void LedgerLinks::appendText(std::string& out, const Text& stored) const {
    if (stored.digest())
        appendHex(out, digests_[stored.offset]);
    else if (!stored.absent())
        out.append(text_, stored.offset, stored.length);
}

ContactLink LedgerLinks::link(const Record& record) const {
    ContactLink link;
    // fill sets rumlogID and semanticIdentityHash for every record, so both always come back;
    // optional fields only when stored.
    link.rumlogID = text(record.rumlogID);
    if (record.present & hasWavelogID)
        link.wavelogID = record.wavelogID;
    link.semanticIdentityHash = text(record.semanticIdentityHash);
    if (!record.rumlogContentHash.absent())
        link.rumlogContentHash = text(record.rumlogContentHash);
    if (!record.wavelogContentHash.absent())
        link.wavelogContentHash = text(record.wavelogContentHash);
    if (record.present & hasLastSeenInRumlog)
        link.lastSeenInRumlog = TimePoint(TimePoint::duration(record.lastSeenInRumlog));
    if (record.present & hasLastSeenInWavelog)
        link.lastSeenInWavelog = TimePoint(TimePoint::duration(record.lastSeenInWavelog));
    return link;
}

std::optional<ContactLink> LedgerLinks::find(std::string_view key) const {
    finishInOrder();
    if (index_.empty())
        return std::nullopt;
    const std::uint32_t entry = index_[slotOf(Key(key))];
    if (entry == 0)
        return std::nullopt;
    return link(records_[recordOf(entry)]);
}

std::optional<ContactLink> LedgerLinks::findByWavelogID(std::int64_t wavelogID) const {
    for (const Record& record : records_) {
        if ((record.present & hasWavelogID) && record.wavelogID == wavelogID)
            return link(record);
    }
    return std::nullopt;
}

void LedgerLinks::put(std::string_view key, const ContactLink& link) {
    putLink(key, link);
}

void LedgerLinks::put(std::string_view key, const ContactLinkView& link) {
    putLink(key, link);
}

void LedgerLinks::putInOrder(std::string_view key, const ContactLinkView& link) {
    const Key parsedKey(key);
    // While every key so far is a SHA-256 greater than the one before, none
    // can be stored already: the link is appended, to be indexed later.
    if (unindexed_ == records_.size() && parsedKey.isDigest &&
        (records_.empty() || digests_[records_.back().key.offset] < parsedKey.digest)) {
        Record record;
        record.key = store(parsedKey);
        fill(record, key, link);
        records_.push_back(record);
        ++unindexed_;
        return;
    }
    putLink(key, link);
}

template <typename Link> void LedgerLinks::putLink(std::string_view key, const Link& link) {
    finishInOrder();
    // Grows before probing so the slot found below stays valid and the index stays at most half
    // full.
    if (records_.size() * 2 >= index_.size())
        grow();
    const Key parsedKey(key);
    const std::size_t slot = slotOf(parsedKey);
    Record record;
    // A held record keeps its key's storage and its other texts are released; the fresh record
    // leaves absent any optional field the new link lacks.
    if (index_[slot] != 0) {
        Record& held = records_[recordOf(index_[slot])];
        // The arguments name what each field may share: the RUMlog id the key's text, the identity
        // hash the key's or the RUMlog id's.
        release(held.rumlogID, held.key, held.key);
        release(held.semanticIdentityHash, held.key, held.rumlogID);
        release(held.rumlogContentHash, held.key, held.key);
        release(held.wavelogContentHash, held.key, held.key);
        record.key = held.key;
    } else {
        record.key = store(parsedKey);
    }
    fill(record, key, link);
    if (index_[slot] != 0) {
        records_[recordOf(index_[slot])] = record;
    } else {
        records_.push_back(record);
        index_[slot] = slots_.value(parsedKey.hash, records_.size() - 1);
    }
    compactText();
}

template <typename Link> void LedgerLinks::fill(Record& record, std::string_view key, const Link& link) {
    // The RUMlog id is mostly the key, and the identity hash mostly the
    // RUMlog id: they share its text.
    record.rumlogID = link.rumlogID == key ? record.key : store(link.rumlogID);
    record.semanticIdentityHash =
        link.semanticIdentityHash == link.rumlogID ? record.rumlogID : store(link.semanticIdentityHash);
    if (link.rumlogContentHash)
        record.rumlogContentHash = store(*link.rumlogContentHash);
    if (link.wavelogContentHash)
        record.wavelogContentHash = store(*link.wavelogContentHash);
    if (link.wavelogID) {
        record.present |= hasWavelogID;
        record.wavelogID = *link.wavelogID;
    }
    if (link.lastSeenInRumlog) {
        record.present |= hasLastSeenInRumlog;
        record.lastSeenInRumlog = link.lastSeenInRumlog->time_since_epoch().count();
    }
    if (link.lastSeenInWavelog) {
        record.present |= hasLastSeenInWavelog;
        record.lastSeenInWavelog = link.lastSeenInWavelog->time_since_epoch().count();
    }
}

void LedgerLinks::compactText() {
    // Texts of replaced links are dropped once they outweigh the rest.
    if (unusedText_ > (1u << 20) && unusedText_ * 2 > text_.size()) {
        std::string kept;
        kept.reserve(text_.size() - unusedText_);
        for (Record& held : records_) {
            const Record old = held;
            const auto keep = [&](Text& field, const Text& oldValue) {
                if (field.absent() || field.digest())
                    return;
                // Shared texts stay shared.
                if (&field != &held.key && oldValue == old.key) {
                    field = held.key;
                } else if (&field == &held.semanticIdentityHash && oldValue == old.rumlogID) {
                    field = held.rumlogID;
                } else {
                    field.offset = static_cast<std::uint32_t>(kept.size());
                    kept.append(text_, oldValue.offset, oldValue.length);
                }
            };
            // Key first, then the RUMlog id, then the identity hash: a field sharing one of them
            // points at its partner's already rewritten Text.
            keep(held.key, old.key);
            keep(held.rumlogID, old.rumlogID);
            keep(held.semanticIdentityHash, old.semanticIdentityHash);
            keep(held.rumlogContentHash, old.rumlogContentHash);
            keep(held.wavelogContentHash, old.wavelogContentHash);
        }
        text_ = std::move(kept);
        unusedText_ = 0;
    }
}

void LedgerLinks::forEachInKeyOrder(
    const std::function<void(std::string_view key, const ContactLink& link)>& visit) const {
    std::vector<std::uint32_t> order(records_.size());
    std::iota(order.begin(), order.end(), 0u);
    std::string left;
    std::string right;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const Text& x = records_[a].key;
        const Text& y = records_[b].key;
        // Lower-case hex sorts as its bytes do.
        if (x.digest() && y.digest())
            return digests_[x.offset] < digests_[y.offset];
        left.clear();
        right.clear();
        appendText(left, x);
        appendText(right, y);
        return left < right;
    });
    // key is rewritten for each link, so the view visit receives is valid only during that call.
    std::string key;
    for (const std::uint32_t i : order) {
        key.clear();
        appendText(key, records_[i].key);
        visit(key, link(records_[i]));
    }
}

} // namespace tolvan
