#include "Contact/KnownRecordFilter.hpp"

#include <algorithm>
#include <cstring>

#include "Contact/ADIFParser.hpp"
#include "Contact/ADIFRecordReader.hpp"
#include "Platform/Sha256.hpp"

namespace tolvan {

using namespace adif;

namespace {

// Known fingerprints as digests in a flat table: a set of strings costs a
// hash of 64 characters and a walk through scattered nodes a lookup, which
// for a long text of records outweighs building this once. Only entries that
// are a digest's hex text (lower case) can equal a fingerprint; the others
// are left out.
class KnownDigests {
public:
    explicit KnownDigests(const FingerprintSet& known) {
        digests_.reserve(known.size());
        // The set's nodes and their texts lie scattered: each text is fetched
        // ahead while the walk goes on to the next nodes, and read a few
        // nodes later.
        constexpr std::size_t ahead = 8;
        std::array<const std::string*, ahead> pending{};
        std::size_t walked = 0;
        const auto take = [this](const std::string& hex) {
            if (auto digest = digestOfHex(hex)) {
                digests_.push_back(*digest);
            }
        };
        for (const std::string& hex : known) {
            __builtin_prefetch(hex.data());
            if (walked >= ahead) {
                take(*pending[walked % ahead]);
            }
            pending[walked % ahead] = &hex;
            ++walked;
        }
        for (std::size_t i = walked > ahead ? walked - ahead : 0; i < walked; ++i) {
            take(*pending[i % ahead]);
        }
        std::size_t capacity = 16;
        while (capacity < 2 * digests_.size()) {
            capacity *= 2;
        }
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        for (std::uint32_t i = 0; i < digests_.size(); ++i) {
            const std::uint32_t prefix = prefixOf(digests_[i]);
            std::size_t slot = prefix & mask_;
            while (isUsed(slots_[slot])) {
                slot = (slot + 1) & mask_;
            }
            slots_[slot] = {prefix, i + 1};
        }
    }

    bool contains(const Sha256Digest& digest) const noexcept {
        const std::uint32_t prefix = prefixOf(digest);
        for (std::size_t slot = prefix & mask_; isUsed(slots_[slot]); slot = (slot + 1) & mask_) {
            if (slots_[slot].prefix == prefix && sameDigest(digests_[slots_[slot].index - 1], digest)) {
                return true;
            }
        }
        return false;
    }

private:
    // Eight bytes, so that the table of a large set stays in the cache.
    struct Slot {
        std::uint32_t prefix = 0;
        std::uint32_t index = 0; // + 1; 0: empty
    };
    static bool isUsed(const Slot& slot) noexcept { return slot.index != 0; }

    static bool sameDigest(const Sha256Digest& a, const Sha256Digest& b) noexcept {
        std::uint64_t x[4];
        std::uint64_t y[4];
        std::memcpy(x, a.data(), sizeof x);
        std::memcpy(y, b.data(), sizeof y);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
    }

    static std::uint32_t prefixOf(const Sha256Digest& digest) noexcept {
        std::uint32_t prefix;
        std::memcpy(&prefix, digest.data(), sizeof prefix);
        return prefix;
    }


    std::vector<Sha256Digest> digests_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};


// Walks the records chunk by chunk from `cursor`, each chunk ending with an
// "<EOR>"; the chunks whose first record is new are appended to `adif` as they
// stand, each followed by CR LF, and their first records to `records`.
template <typename IsKnown>
void appendNewChunks(GraphemeClusters& clusters, std::size_t cursor, const IsKnown& isKnown, std::string& adif,
                     std::vector<ADIFRecord>* records) {
    const std::string_view text = clusters.text();
    RecordBuilder builder;
    while (true) {
        // A chunk is read as a text of its own, so a later "<EOH>" inside one
        // starts that chunk's reading: both are looked for in one pass.
        std::size_t header = npos;
        std::size_t eor = cursor;
        while (true) {
            const auto [found, isRecordEnd] = clusters.findTags("<EOR>", "<EOH>", eor, text.size());
            if (found == npos) {
                return;
            }
            if (isRecordEnd) {
                eor = found;
                break;
            }
            if (header == npos) {
                header = found;
            }
            eor = found + 1;
        }
        const std::size_t chunkEnd = eor + 5;
        bool kept = false;
        readRecords(clusters, builder, cursor, chunkEnd, header, [&](const RecordBuilder& first) {
            if (!isKnown(first)) {
                kept = true;
                if (records) {
                    records->push_back(first.take());
                }
            }
            return false;
        });
        if (kept) {
            adif.append(text.substr(cursor, chunkEnd - cursor));
            adif.append("\r\n");
        }
        cursor = chunkEnd;
    }
}


} // namespace

ADIFFilteredText ADIFParser::removingKnownRecords(std::string_view from,
                                                  const FingerprintSet& knownFingerprints) const {
    // The records arrive in the builder; a record is built only when kept.
    // A text that may hold many records against many fingerprints looks
    // them up as digests; so does any other once its lookups add up.
    std::optional<KnownDigests> digests;
    if (!knownFingerprints.empty() && from.size() / 64 >= knownFingerprints.size()) {
        digests.emplace(knownFingerprints);
    }
    std::size_t lookups = 0;
    auto isKnown = [&](const RecordBuilder& record) {
        if (knownFingerprints.empty()) {
            return false;
        }
        if (!digests && ++lookups > std::max<std::size_t>(64, knownFingerprints.size() / 2)) {
            digests.emplace(knownFingerprints);
        }
        if (digests) {
            const auto digest = record.semanticIdentityDigest();
            return digest && digests->contains(*digest);
        }
        const auto hash = record.semanticIdentityHash();
        return hash && knownFingerprints.count(*hash) > 0;
    };

    GraphemeClusters clusters(from);
    ADIFFilteredText result;
    const std::size_t header = clusters.findTag("<EOH>", 0, from.size());
    if (header == npos) {
        bool dropped = false;
        RecordBuilder builder;
        readRecords(clusters, builder, 0, from.size(), npos, [&](const RecordBuilder& record) {
            if (isKnown(record)) {
                dropped = true;
            } else {
                result.records.push_back(record.take());
            }
            return true;
        });
        if (!dropped) {
            result.adif = std::string(from);
            return result;
        }
        appendNewChunks(clusters, 0, isKnown, result.adif, nullptr);
        return result;
    }

    const std::size_t cursor = header + 5;
    result.adif.reserve(from.size() + 64);
    result.adif.append(from.substr(0, cursor));
    result.adif.append("\r\n");
    appendNewChunks(clusters, cursor, isKnown, result.adif, &result.records);
    return result;
}


} // namespace tolvan
