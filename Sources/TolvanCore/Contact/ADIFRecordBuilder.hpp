#pragma once

// Inside the ADIF code: the record under construction while reading.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Contact/ADIFFieldsAccess.hpp"
#include "Contact/ADIFIdentityFields.hpp"
#include "Contact/ADIFNameTable.hpp"
#include "Contact/ADIFRecord.hpp"
#include "Platform/Text.hpp"

namespace tolvan::adif {

using Access = detail::ADIFFieldsAccess;

// The fields of the record under construction, as views into the text until
// the record is built; slots are reused from record to record.
class RecordBuilder {
public:
    bool empty() const noexcept { return count_ == 0; }
    void clear() noexcept {
        count_ = 0;
        allCommon_ = true;
        previous_ = 0;
        closed_.clear();
    }

    // `mayNeedUppercasing`: false when the name is known to be upper-case ASCII.
    [[gnu::always_inline]] void add(std::string_view name, std::string_view value, bool mayNeedUppercasing) {
        if (count_ == slots_.size()) {
            slots_.emplace_back();
            words_.push_back(0);
        }
        Slot& slot = slots_[count_];
        slot.value = value;
        slot.owned = mayNeedUppercasing && needsUppercasing(name);
        if (slot.owned) {
            slot.ownedName = text::uppercased(name);
        }
        // Records of one text mostly list their fields in the same order: the
        // name that followed the previous one last time comes first.
        const std::string_view key = slot.owned ? std::string_view(slot.ownedName) : name;
        std::uint16_t& expected = followers_[previous_];
        int common = -1;
        if (expected != 0 && isCommonName(expected - 1u, key)) {
            common = expected - 1;
        } else {
            common = commonIndex(key);
            if (common >= 0) {
                expected = static_cast<std::uint16_t>(common + 1);
            }
        }
        previous_ = common >= 0 ? static_cast<std::size_t>(common) + 1 : 0;
        if (common >= 0) {
            slot.owned = false;
            slot.name = commonADIFNames[common];
            words_[count_] = Access::commonName | static_cast<std::uint32_t>(common);
        } else {
            slot.name = name;
            words_[count_] = 0;
            allCommon_ = false;
        }
        ++count_;
    }

    // Ends the record: its fields in name order, of equal names the later.
    void close() {
        closed_.clear();
        const std::vector<std::uint32_t>& kept = allCommon_ ? commonOrder() : mixedOrder();
        for (const std::uint32_t position : kept) {
            const Slot& slot = slots_[position];
            closed_.push_back({words_[position], slot.key(), slot.value});
        }
        count_ = 0;
        allCommon_ = true;
        previous_ = 0;
    }

    std::optional<std::string> semanticIdentityHash() const { return identityHash(identityValues()); }
    std::optional<Sha256Digest> semanticIdentityDigest() const { return identityDigest(identityValues()); }

    // The closed record as a record of its own.
    ADIFRecord take() const {
        ADIFRecord record;
        Access::build(record.fields, closed_);
        return record;
    }

private:
    IdentityValues identityValues() const {
        IdentityValues values;
        Access::lookup(identityNames(), values, [this](const auto& visit) {
            for (const Access::Field& field : closed_) {
                visit(field.word, field.name, field.value);
            }
        });
        return values;
    }

    struct Slot {
        std::string_view name;
        std::string ownedName;
        std::string_view value;
        bool owned = false;
        std::string_view key() const noexcept { return owned ? std::string_view(ownedName) : name; }
    };

    // A record of common names only: exports repeat a few layouts, so the
    // order of each recent layout is kept and reused.
    const std::vector<std::uint32_t>& commonOrder() {
        for (const Layout& layout : layouts_) {
            if (layout.words.size() == count_ &&
                std::memcmp(layout.words.data(), words_.data(), count_ * sizeof(std::uint32_t)) == 0) {
                return layout.kept;
            }
        }
        Layout& layout = layouts_[nextLayout_];
        nextLayout_ = (nextLayout_ + 1) % layouts_.size();
        layout.words.assign(words_.begin(), words_.begin() + static_cast<std::ptrdiff_t>(count_));
        // Common names order as their indexes; text order breaks ties.
        keys_.resize(count_);
        for (std::uint32_t i = 0; i < count_; ++i) {
            keys_[i] = (std::uint64_t{words_[i] & ~Access::commonName} << 32) | i;
        }
        std::sort(keys_.begin(), keys_.end());
        layout.kept.clear();
        for (std::size_t i = 0; i < count_; ++i) {
            if (i + 1 < count_ && (keys_[i] >> 32) == (keys_[i + 1] >> 32)) {
                continue; // a later field of the same name replaces this one
            }
            layout.kept.push_back(static_cast<std::uint32_t>(keys_[i]));
        }
        return layout.kept;
    }

    // Any names. Records hold a few dozen fields, but a server may send any
    // number; the names' first bytes as a number decide most comparisons
    // without reaching into the text. Text order breaks ties, so the last of
    // equal names ends its run.
    const std::vector<std::uint32_t>& mixedOrder() {
        order_.resize(count_);
        for (std::uint32_t i = 0; i < count_; ++i) {
            const std::string_view key = slots_[i].key();
            order_[i] = {leadingBytes(key), key, i};
        }
        std::sort(order_.begin(), order_.end(), [](const SortKey& a, const SortKey& b) {
            if (a.leading != b.leading) {
                return a.leading < b.leading;
            }
            const int order = compareNames(a.name, b.name);
            return order < 0 || (order == 0 && a.position < b.position);
        });
        mixedKept_.clear();
        for (std::size_t i = 0; i < count_; ++i) {
            const SortKey& key = order_[i];
            if (i + 1 < count_ && key.leading == order_[i + 1].leading && key.name == order_[i + 1].name) {
                continue;
            }
            mixedKept_.push_back(key.position);
        }
        return mixedKept_;
    }

    struct SortKey {
        std::uint64_t leading; // the first 8 bytes, big-endian, zero-padded
        std::string_view name;
        std::uint32_t position; // in the text
    };
    // Names that differ in their leading numbers compare the same way.
    static std::uint64_t leadingBytes(std::string_view name) noexcept {
        unsigned char bytes[8] = {};
        std::copy_n(name.data(), std::min<std::size_t>(name.size(), sizeof bytes), bytes);
        std::uint64_t value = 0;
        for (unsigned char byte : bytes) {
            value = (value << 8) | byte;
        }
        return value;
    }

    struct Layout {
        std::vector<std::uint32_t> words;
        std::vector<std::uint32_t> kept;
    };

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> words_; // per slot: the common-name word, or 0
    // Per common name + 1 (0: the start of a record or an uncommon name), the
    // common name + 1 that followed it last (0: none yet).
    std::array<std::uint16_t, commonCount + 1> followers_{};
    std::size_t previous_ = 0;
    std::size_t count_ = 0;
    bool allCommon_ = true;
    std::array<Layout, 4> layouts_;
    std::size_t nextLayout_ = 0;
    std::vector<std::uint64_t> keys_;
    std::vector<SortKey> order_;
    std::vector<std::uint32_t> mixedKept_;
    std::vector<Access::Field> closed_;
};


} // namespace tolvan::adif
