/*
 * Stores one record's fields in a single block: a header, a table of entries sorted by name, and
 * the field bytes. Each entry holds the name's word and the offset where the field's bytes end. A
 * common name lives only as a word in the table; any other name is stored as bytes just before its
 * value, and its word holds the name's length. Blocks come from the thread's current BlockSource
 * when one is set, otherwise from operator new. Lookups binary-search the sorted table. set and
 * erase first widen small entries to 8-byte ones, then shift bytes and ends in place, while the
 * bulk assign paths build a block in one pass.
 */
#include "Contact/ADIFFields.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "Contact/ADIFFieldsAccess.hpp"
#include "Contact/ADIFNameTable.hpp"

namespace tolvan {

using namespace adif;

namespace {

using Access = detail::ADIFFieldsAccess;

// A view that points into [begin, begin + size).
bool pointsInto(std::string_view view, const char* begin, std::size_t size) {
    // std::less gives a total order even for pointers into unrelated objects, where the built-in <
    // does not; an empty view or a null block never counts as inside.
    const std::less<const char*> before;
    return !view.empty() && begin != nullptr && !before(view.data(), begin) && before(view.data(), begin + size);
}

} // namespace

// Copies into a block sized exactly to the other's fields, keeping its small or full entry layout;
// an empty source leaves this record with no block.
ADIFFields::ADIFFields(const ADIFFields& other) {
    if (other.empty()) {
        return;
    }
    Header* block = allocate(other.block_->count, other.block_->byteSize, other.small());
    std::memcpy(tableOf(block), other.table(), other.block_->count * other.entrySize());
    if (other.block_->byteSize > 0) {
        std::memcpy(bytesOf(block), other.bytes(), other.block_->byteSize);
    }
    block->count = other.block_->count;
    block->byteSize = other.block_->byteSize;
    block_ = block;
}

// Copy and swap: if the copy throws, this record is unchanged, and the old block is freed by the
// copy's destructor.
ADIFFields& ADIFFields::operator=(const ADIFFields& other) {
    if (this != &other) {
        ADIFFields copy(other);
        std::swap(block_, copy.block_);
    }
    return *this;
}

// Takes the other's block and leaves it empty; adopt frees the block this record had.
ADIFFields& ADIFFields::operator=(ADIFFields&& other) noexcept {
    if (this != &other) {
        adopt(std::exchange(other.block_, nullptr));
    }
    return *this;
}

namespace {

// The source of new blocks on this thread; null means operator new.
thread_local ADIFFields::BlockSource* blockSource = nullptr;

} // namespace

// Installs the source for this thread and remembers the one before, so nested scopes restore each
// other in turn.
ADIFFields::UseBlocksOf::UseBlocksOf(BlockSource& source) noexcept : before_(std::exchange(blockSource, &source)) {}

ADIFFields::UseBlocksOf::~UseBlocksOf() { blockSource = before_; }

ADIFFields::~ADIFFields() {
    release(block_);
}

// A borrowed block belongs to its BlockSource and is not deleted here.
void ADIFFields::release(Header* block) noexcept {
    if (block && (block->entryCapacity & borrowedBlock) == 0)
        ::operator delete(block);
}

// Nothing to store gives no block. The entry count must stay below the borrowedBlock bit, because
// it shares a word with the flags. Callers set the count and byte size once the block is filled.
ADIFFields::Header* ADIFFields::allocate(std::size_t entries, std::size_t bytes, bool small) {
    if (entries == 0 && bytes == 0) {
        return nullptr;
    }
    if (entries >= borrowedBlock || bytes > maximumBytes) {
        throwTooLarge();
    }
    const std::size_t size = sizeof(Header) + entries * (small ? sizeof(SmallEntry) : sizeof(Entry)) + bytes;
    void* memory = blockSource ? blockSource->takeBlock(size) : ::operator new(size);
    // The flags ride in the entry capacity word: smallEntries marks the layout, and borrowedBlock
    // marks memory that came from a BlockSource.
    return new (memory) Header{0,
                               static_cast<std::uint32_t>(entries) | (small ? smallEntries : 0u) |
                                   (blockSource ? borrowedBlock : 0u),
                               0, static_cast<std::uint32_t>(bytes)};
}

void ADIFFields::adopt(Header* block) noexcept {
    release(block_);
    block_ = block;
}

// Ensures room for entryCount entries and byteCount bytes in full 8-byte entries. A small record
// is always copied into a new block, even when it has room.
void ADIFFields::reserve(std::size_t entryCount, std::size_t byteCount) {
    if (byteCount > maximumBytes || entryCount > maximumBytes) {
        throwTooLarge();
    }
    const std::size_t entryRoom = block_ ? ADIFFields::entryRoom(block_) : 0;
    const std::size_t byteRoom = block_ ? block_->byteCapacity : 0;
    if (block_ && !small() && entryCount <= entryRoom && byteCount <= byteRoom) {
        return;
    }
    // Edits come a few at a time: a quarter more, so that a run of them does
    // not copy the record each time.
    const auto grown = [](std::size_t room, std::size_t needed, std::size_t least) {
        // Keeps room when it suffices, else grows by at least a quarter plus a floor. Byte room
        // 100 needing 105 grows to max(105, 100 + 25 + 32) = 157. No block needing 1 entry gets
        // max(1, 0 + 0 + 4) = 4.
        return needed <= room ? room : std::min(maximumBytes, std::max(needed, room + room / 4 + least));
    };
    Header* block = allocate(grown(entryRoom, entryCount, 4), grown(byteRoom, byteCount, 32));
    if (block_) {
        // An edited record takes 8-byte entries.
        if (small()) {
            std::size_t i = 0;
            // Small entries are widened one at a time, while full entries are copied as they are.
            Access::eachEntry(*this, [&](std::uint32_t word, std::uint32_t end) { entriesOf(block)[i++] = {word, end}; });
        } else {
            std::memcpy(entriesOf(block), entries(), block_->count * sizeof(Entry));
        }
        if (block_->byteSize > 0) {
            std::memcpy(bytesOf(block), bytes(), block_->byteSize);
        }
        block->count = block_->count;
        block->byteSize = block_->byteSize;
    }
    // adopt frees the old block; if allocate throws, the record is left as it was.
    adopt(block);
}

std::string_view ADIFFields::nameAt(std::size_t index) const noexcept {
    const std::uint32_t word = nameWordAt(index);
    // A common name comes from the shared table by its index; any other is read from the field's
    // start, with the word as its length.
    if (word & commonName) {
        return commonADIFNames[word & ~commonName];
    }
    return {bytes() + startOf(index), word};
}

std::string_view ADIFFields::valueAt(std::size_t index) const noexcept {
    const std::uint32_t word = nameWordAt(index);
    // An uncommon field's value follows its name bytes, so the start skips the name length.
    const std::uint32_t start = startOf(index) + ((word & commonName) ? 0 : word);
    return {bytes() + start, endAt(index) - start};
}

// Finds the first entry whose name is not before key. Two common words are compared as numbers,
// which relies on common indices following name order; otherwise the names are compared as text.
std::size_t ADIFFields::lowerBound(std::string_view key, std::uint32_t word) const noexcept {
    std::size_t low = 0;
    std::size_t count = size();
    while (count > 0) {
        const std::size_t half = count / 2;
        const std::size_t middle = low + half;
        const std::uint32_t name = nameWordAt(middle);
        const bool before = (name & word & commonName) ? name < word : compareNames(nameAt(middle), key) < 0;
        if (before) {
            low = middle + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return low;
}

std::optional<std::string_view> ADIFFields::find(std::string_view key) const noexcept {
    if (empty()) {
        return std::nullopt;
    }
    const std::uint32_t word = Access::wordOf(key);
    const std::size_t at = lowerBound(key, word);
    if (at == size()) {
        return std::nullopt;
    }
    const std::uint32_t name = nameWordAt(at);
    // A common word matches only the same word, since an uncommon word is a length below the
    // commonName bit; two uncommon names are compared as text.
    const bool equal = ((name | word) & commonName) ? name == word : nameAt(at) == key;
    return equal ? std::optional<std::string_view>(valueAt(at)) : std::nullopt;
}

// Sets values[i] to the value of names[i] or to nullopt. Up to 64 names, with none uncommon or an
// empty record, take one pass over the entries; any other case goes through Access::lookup.
void ADIFFields::find(const ADIFFieldNames& names, std::span<std::optional<std::string_view>> values) const {
    constexpr std::size_t onStack = 64;
    if (names.size() > onStack || (block_ && !names.uncommon_.empty())) {
        Access::lookup(names, values, Access::eachOf(*this));
        return;
    }
    if (values.size() != names.size()) {
        throw std::invalid_argument("ADIF field lookup: as many values as names");
    }
    // Common names only, the usual case: every entry is written to its
    // name's slot, slot 0 taking the entries not asked for, without a branch.
    struct Found {
        const char* data;
        std::uint32_t length;
    };
    Found found[onStack + 1]; // left unset: read only where present
    bool present[onStack + 1];
    std::fill_n(present, names.size() + 1, false);
    if (block_) {
        const char* data = bytes();
        const std::uint32_t* slots = names.firstOfCommon_.data();
        std::uint32_t start = 0;
        Access::eachEntry(*this, [&](std::uint32_t word, std::uint32_t end) {
            // start carries the previous entry's end, so each field spans [start, end); for a
            // common name that span is the whole value.
            const std::uint32_t slot = (word & commonName) ? slots[word & ~commonName] : 0;
            found[slot] = {data + start, end - start};
            present[slot] = true;
            start = end;
        });
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Equal names share the slot of their first position: for common names A, B, A,
        // firstOfSame_ is 0, 1, 0, so values 0 and 2 both read slot 1. Slot 0 is never read.
        const std::size_t slot = names.firstOfSame_[i] + 1;
        values[i] = present[slot] ? std::optional<std::string_view>(std::in_place, found[slot].data, found[slot].length)
                                  : std::nullopt;
    }
}

// Replaces the value of key if it is present, else inserts the field at its sorted place. An
// uncommon name's length must stay below the commonName bit, since it is stored in the same word.
void ADIFFields::set(std::string_view key, std::string_view value) {
    const std::uint32_t word = Access::wordOf(key);
    if (!(word & commonName) && key.size() >= commonName) {
        throwTooLarge();
    }
    // A view into the record would move with the bytes it points to.
    std::string keyCopy;
    std::string valueCopy;
    if (block_) {
        if (pointsInto(key, bytes(), block_->byteSize)) {
            keyCopy.assign(key);
            key = keyCopy;
        }
        if (pointsInto(value, bytes(), block_->byteSize)) {
            valueCopy.assign(value);
            value = valueCopy;
        }
    }
    // An edited record takes 8-byte entries.
    if (block_ && small()) {
        reserve(block_->count, block_->byteSize);
    }
    const std::size_t count = size();
    const std::size_t at = lowerBound(key, word);
    const std::size_t nameLength = (word & commonName) ? 0 : key.size();
    const std::size_t byteSize = block_ ? block_->byteSize : 0;

    if (at < count) {
        const std::uint32_t name = entries()[at].name;
        if (((name | word) & commonName) ? name == word : nameAt(at) == key) {
            const std::size_t valueStart = startOf(at) + nameLength;
            const std::size_t oldEnd = entries()[at].end;
            const std::size_t oldLength = oldEnd - valueStart;
            // Only a longer value needs more room; reserve may move the block, so data is taken
            // after it.
            if (value.size() > oldLength) {
                reserve(count, byteSize + (value.size() - oldLength));
            }
            char* data = bytes();
            // Moves the fields after this one to follow the new value's end.
            std::memmove(data + valueStart + value.size(), data + oldEnd, byteSize - oldEnd);
            if (!value.empty()) {
                std::memcpy(data + valueStart, value.data(), value.size());
            }
            // Unsigned arithmetic: a shorter value moves the ends back.
            const auto delta = static_cast<std::uint32_t>(value.size() - oldLength);
            Entry* table = entries();
            for (std::size_t i = at; i < count; ++i) {
                // Replacing an 8-byte value with 5 bytes makes delta 2^32 - 3, and adding it moves
                // each end back by 3.
                table[i].end += delta;
            }
            block_->byteSize += delta;
            return;
        }
    }

    const std::size_t added = nameLength + value.size();
    // Written as a subtraction so that the check itself cannot overflow.
    if (added > maximumBytes - byteSize) {
        throwTooLarge();
    }
    reserve(count + 1, byteSize + added);
    char* data = bytes();
    Entry* table = entries();
    const std::size_t start = startOf(at);
    // Opens a gap of added bytes, which holds the name (only when uncommon) and then the value.
    std::memmove(data + start + added, data + start, byteSize - start);
    if (nameLength > 0) {
        std::memcpy(data + start, key.data(), nameLength);
    }
    if (!value.empty()) {
        std::memcpy(data + start + nameLength, value.data(), value.size());
    }
    std::memmove(table + at + 1, table + at, (count - at) * sizeof(Entry));
    // The new entry's word is the common word or the name length; its end, like the ends after it,
    // counts the added bytes.
    table[at] = {(word & commonName) ? word : static_cast<std::uint32_t>(nameLength),
                 static_cast<std::uint32_t>(start + added)};
    for (std::size_t i = at + 1; i <= count; ++i) {
        table[i].end += static_cast<std::uint32_t>(added);
    }
    block_->count += 1;
    block_->byteSize += static_cast<std::uint32_t>(added);
}

// Returns whether key was found and removed. A small record is widened first, even when key is
// then not found.
bool ADIFFields::erase(std::string_view key) {
    if (empty()) {
        return false;
    }
    std::string keyCopy;
    if (small()) {
        // The key may be a name of this record, which moves.
        if (pointsInto(key, bytes(), block_->byteSize)) {
            keyCopy.assign(key);
            key = keyCopy;
        }
        reserve(block_->count, block_->byteSize);
    }
    const std::uint32_t word = Access::wordOf(key);
    const std::size_t count = size();
    const std::size_t at = lowerBound(key, word);
    if (at == count) {
        return false;
    }
    const std::uint32_t name = entries()[at].name;
    if (!(((name | word) & commonName) ? name == word : nameAt(at) == key)) {
        return false;
    }
    char* data = bytes();
    Entry* table = entries();
    const std::uint32_t start = startOf(at);
    const std::uint32_t end = table[at].end;
    const std::uint32_t removed = end - start;
    // Closes the field's byte span, drops its entry and moves the later ends back by its length.
    std::memmove(data + start, data + end, block_->byteSize - end);
    std::memmove(table + at, table + at + 1, (count - at - 1) * sizeof(Entry));
    for (std::size_t i = at; i + 1 < count; ++i) {
        table[i].end -= removed;
    }
    block_->count -= 1;
    block_->byteSize -= removed;
    return true;
}

namespace {

// The fields of `given` (pairs of name and value) in strictly ascending name
// order, of equal names the later.
template <typename Entries> std::vector<Access::Field> sortedFields(const Entries& given) {
    const std::size_t count = given.size();
    bool strictlyAscending = true;
    for (std::size_t i = 1; i < count; ++i) {
        if (compareNames(given[i - 1].first, given[i].first) >= 0) {
            strictlyAscending = false;
            break;
        }
    }
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) {
        order[i] = i;
    }
    // Input that is already strictly ascending skips the sort.
    if (!strictlyAscending) {
        std::stable_sort(order.begin(), order.end(), [&given](std::size_t a, std::size_t b) {
            return compareNames(given[a].first, given[b].first) < 0;
        });
    }
    std::vector<Access::Field> fields;
    fields.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // B=1, A=2, B=3 sort to A=2, B=1, B=3, which keeps A=2 and B=3.
        if (i + 1 < count && std::string_view(given[order[i]].first) == given[order[i + 1]].first) {
            continue; // the later of equal keys wins
        }
        const auto& [name, value] = given[order[i]];
        fields.push_back({Access::wordOf(name), name, value});
    }
    return fields;
}

} // namespace

void ADIFFields::assign(std::span<const std::pair<std::string_view, std::string_view>> entries) {
    // build receives fields in strictly ascending name order, with no duplicate names.
    Access::build(*this, sortedFields(entries));
}

void ADIFFields::assign(std::span<const std::pair<std::string, std::string>> entries) {
    Access::build(*this, sortedFields(entries));
}

void ADIFFields::assign(const ADIFFieldNames& names, std::span<const std::optional<std::string_view>> values) {
    // Sets the record to the present values under their names; a missing value leaves its name
    // out.
    if (values.size() != names.size()) {
        throw std::invalid_argument("ADIF fields: as many values as names");
    }
    if (names.ascending_ && names.uncommon_.empty()) {
        // A reader's fixed layout of common names: built straight from the values.
        std::size_t count = 0;
        std::size_t total = 0;
        for (const auto& value : values) {
            if (value) {
                ++count;
                total += value->size();
            }
        }
        if (total > maximumBytes) {
            throwTooLarge();
        }
        // The layout is chosen from the value bytes alone, since common names add no name bytes.
        const bool small = Access::fitsSmall(total, 0);
        // No present value gives no block, and the record becomes empty.
        Header* block = allocate(count, total, small);
        if (block) {
            // Strictly ascending common names give a sorted table with no name bytes, so each
            // value's end is the running total.
            const auto fill = [&]<bool Small>() {
                char* data = bytesOf(block);
                std::uint32_t at = 0;
                std::size_t k = 0;
                const std::uint32_t* words = names.words_.data();
                for (std::size_t i = 0; i < values.size(); ++i) {
                    if (values[i]) {
                        copyBytes(data + at, *values[i]);
                        at += static_cast<std::uint32_t>(values[i]->size());
                        Access::put<Small>(block, k++, words[i], at);
                    }
                }
            };
            if (small) {
                fill.template operator()<true>();
            } else {
                fill.template operator()<false>();
            }
            block->count = static_cast<std::uint32_t>(count);
            block->byteSize = static_cast<std::uint32_t>(total);
        }
        adopt(block);
        return;
    }
    // A row of a layout fits on the stack.
    constexpr std::size_t onStack = 64;
    std::array<Access::Field, onStack> local;
    std::vector<Access::Field> large;
    Access::Field* fields = local.data();
    if (names.size() > onStack) {
        large.resize(names.size());
        fields = large.data();
    }
    std::size_t count = 0;
    const std::size_t n = names.size();
    // Walks runs of equal names in name order and yields one field for each name that has any
    // present value.
    for (std::size_t k = 0; k < n;) {
        std::size_t runEnd = k + 1;
        while (runEnd < n && !names.startsRun_[runEnd]) {
            ++runEnd;
        }
        // Equal names lie in the given order: the last present one wins.
        for (std::size_t j = runEnd; j > k; --j) {
            const std::uint32_t position = names.order_[j - 1];
            if (values[position]) {
                fields[count++] = {names.words_[position], names.names_[position], *values[position]};
                break;
            }
        }
        k = runEnd;
    }
    // fields are in name order, one per distinct name, as build needs.
    Access::build(*this, std::span<const Access::Field>(fields, count));
}

// Every value counts as present, so every name gets an entry, even one with an empty value.
void ADIFFields::assign(const ADIFFieldNames& names, std::span<const std::string_view> values) {
    if (values.size() != names.size()) {
        throw std::invalid_argument("ADIF fields: as many values as names");
    }
    if (!names.ascending_ || !names.uncommon_.empty()) {
        // Any other layout goes through the optional overload, at the cost of a copied vector.
        std::vector<std::optional<std::string_view>> present(values.begin(), values.end());
        assign(names, std::span<const std::optional<std::string_view>>(present));
        return;
    }
    // A reader's fixed layout of common names: built straight from the values.
    std::size_t total = 0;
    for (const std::string_view value : values) {
        total += value.size();
    }
    if (total > maximumBytes) {
        throwTooLarge();
    }
    const bool small = Access::fitsSmall(total, 0);
    Header* block = allocate(values.size(), total, small);
    if (block) {
        const auto fill = [&]<bool Small>() {
            char* data = bytesOf(block);
            std::uint32_t at = 0;
            const std::uint32_t* words = names.words_.data();
            for (std::size_t i = 0; i < values.size(); ++i) {
                copyBytes(data + at, values[i]);
                at += static_cast<std::uint32_t>(values[i].size());
                Access::put<Small>(block, i, words[i], at);
            }
        };
        if (small) {
            fill.template operator()<true>();
        } else {
            fill.template operator()<false>();
        }
        block->count = static_cast<std::uint32_t>(values.size());
        block->byteSize = static_cast<std::uint32_t>(total);
    }
    adopt(block);
}

bool ADIFFields::operator==(const ADIFFields& other) const noexcept {
    // A name is common or stored by what it is, so equal fields lie alike.
    const std::size_t count = size();
    if (count != other.size()) {
        return false;
    }
    // Both records are empty, possibly without blocks.
    if (count == 0) {
        return true;
    }
    if (block_->byteSize != other.block_->byteSize ||
        (block_->byteSize > 0 && std::memcmp(bytes(), other.bytes(), block_->byteSize) != 0)) {
        return false;
    }
    // With the same layout the tables compare as bytes at once; a small record and a full one are
    // compared entry by entry.
    if (small() == other.small()) {
        return std::memcmp(table(), other.table(), count * entrySize()) == 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (nameWordAt(i) != other.nameWordAt(i) || endAt(i) != other.endAt(i)) {
            return false;
        }
    }
    return true;
}


} // namespace tolvan
