#include "Model/ReconciliationIndex.hpp"

#include "Model/TolvanAppModel.hpp"
#include "Platform/LargeAllocator.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tolvan {
namespace {

// Below this many inputs per thread, starting threads costs more than it saves.
constexpr std::size_t inputsPerThread = 4096;
// Threads make an index sooner at a cost in CPU: they share the cores'
// caches and fault their own memory in (100,000 records took 215 ms of CPU
// on one thread, 252 ms on four, 293 ms on eight). The run, whose pages are
// mostly waiting, hashes its records beside them on one thread instead.
constexpr unsigned mostThreads = 8;
constexpr std::uint32_t endOfChain = std::numeric_limits<std::uint32_t>::max();

// Entries made in place, each by the thread that hashed it, so that a whole
// logbook of them is never moved or default-made on one thread. They do not
// move once made: the groups hold views of their identities.
template <typename Entry> class EntryArray {
public:
    EntryArray() = default;
    explicit EntryArray(std::size_t capacity)
        : data_(capacity ? LargeAllocator<Entry>().allocate(capacity) : nullptr), capacity_(capacity) {}
    ~EntryArray() {
        std::destroy_n(data_, size_);
        if (data_)
            LargeAllocator<Entry>().deallocate(data_, capacity_);
    }
    EntryArray(const EntryArray&) = delete;
    EntryArray& operator=(const EntryArray&) = delete;
    EntryArray(EntryArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    EntryArray& operator=(EntryArray&& other) noexcept {
        EntryArray(std::move(other)).swap(*this);
        return *this;
    }
    void swap(EntryArray& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    Entry* slot(std::size_t i) noexcept { return data_ + i; }
    Entry& operator[](std::size_t i) noexcept { return data_[i]; }
    const Entry& operator[](std::size_t i) const noexcept { return data_[i]; }
    const Entry* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    // The first `size` slots hold entries.
    void setSize(std::size_t size) noexcept { size_ = size; }

private:
    Entry* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The entries made from the inputs, in input order. `make(input, slot)`
// takes the input over into a new entry at the slot and says whether it made
// one. Each thread works a contiguous run of inputs and slots, with a copy
// of `make` of its own.
template <typename Entry, typename Inputs, typename Make>
EntryArray<Entry> entriesOf(Inputs& inputs, Make make, std::vector<char>& made,
                            unsigned threadsAtMost = mostThreads) {
    const std::size_t count = inputs.size();
    EntryArray<Entry> entries(count);
    made.assign(count, 0);
    const unsigned available = std::max(1u, std::min(std::thread::hardware_concurrency(), threadsAtMost));
    const auto threads =
        static_cast<unsigned>(std::clamp<std::size_t>(count / inputsPerThread, 1, available));
    std::vector<std::exception_ptr> failures(threads);
    auto work = [&](unsigned part) {
        try {
            Make own = make;
            const std::size_t end = count * (part + 1) / threads;
            for (std::size_t i = count * part / threads; i < end; ++i)
                made[i] = own(inputs[i], entries.slot(i)) ? 1 : 0;
        } catch (...) {
            failures[part] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> pool;
        for (unsigned part = 1; part < threads; ++part)
            pool.emplace_back(work, part);
        work(0);
    }
    // Close the gaps of inputs without a entry, keeping the order: slots
    // before `kept` hold entries, those from `kept` up to i are empty.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!made[i])
            continue;
        if (kept != i) {
            ::new (static_cast<void*>(entries.slot(kept))) Entry(std::move(entries[i]));
            std::destroy_at(entries.slot(i));
        }
        ++kept;
    }
    entries.setSize(kept);
    for (const auto& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    return entries;
}

// One identity's entries: a chain through the side's `next` positions.
struct Group {
    std::string_view identity;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint32_t count = 0; // 0: an empty slot
    // Bits of the identity's hash: a probe past another identity's slot
    // then rarely reads that identity's text, which lies far off in memory.
    std::uint32_t tag = 0;
};

std::size_t tableSize(std::size_t count) {
    return std::bit_ceil(std::max<std::size_t>(16, count * 2));
}

// Identity to group, open addressing with linear probing: one allocation
// for the whole table instead of one per group.
class GroupTable {
public:
    explicit GroupTable(std::size_t count = 0) : slots_(tableSize(count)), mask_(slots_.size() - 1) {}

    // Brings the first slot an identity of this hash is looked for in into
    // the cache.
    void prefetch(std::size_t hash) const noexcept {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[hash & mask_]);
    }
    const Group* find(std::string_view identity) const {
        const std::size_t hash = ReconciliationIdentityHash()(identity);
        const Group& group = slots_[slotOf(identity, hash)];
        return group.count ? &group : nullptr;
    }
    void add(std::string_view identity, std::uint32_t position, std::vector<std::uint32_t>& next) {
        const std::size_t hash = ReconciliationIdentityHash()(identity);
        Group& group = slots_[slotOf(identity, hash)];
        if (group.count == 0) {
            group = Group{identity, position, position, 1, tagOf(hash)};
            ++size_;
            return;
        }
        next[group.last] = position;
        group.last = position;
        ++group.count;
    }
    std::size_t size() const noexcept { return size_; }
    const std::vector<Group, LargeAllocator<Group>>& slots() const noexcept { return slots_; }

private:
    static std::uint32_t tagOf(std::size_t hash) noexcept {
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> 32);
    }
    std::size_t slotOf(std::string_view identity, std::size_t hash) const {
        const std::uint32_t tag = tagOf(hash);
        std::size_t at = hash & mask_;
        while (slots_[at].count && (slots_[at].tag != tag || slots_[at].identity != identity))
            at = (at + 1) & mask_;
        return at;
    }
    std::vector<Group, LargeAllocator<Group>> slots_;
    std::size_t mask_;
    std::size_t size_ = 0;
};

// Wavelog id to entry position, the same way; growing as ids come. A
// position of endOfChain: the id's latest contact has no entry.
class PositionTable {
public:
    explicit PositionTable(std::size_t count = 0) : slots_(tableSize(count)), mask_(slots_.size() - 1) {}

    void prefetch(std::int64_t id) const noexcept {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[homeOf(id) & mask_]);
    }
    const std::uint32_t* find(std::int64_t id) const {
        const Slot& slot = slots_[slotOf(id)];
        return slot.used ? &slot.position : nullptr;
    }
    // The position the id held before, or nothing.
    std::optional<std::uint32_t> set(std::int64_t id, std::uint32_t position) {
        if ((size_ + 1) * 2 > slots_.size())
            grow();
        Slot& slot = slots_[slotOf(id)];
        if (slot.used)
            return std::exchange(slot.position, position);
        slot = Slot{id, position, true};
        ++size_;
        return std::nullopt;
    }
    std::size_t size() const noexcept { return size_; }
private:
    struct Slot {
        std::int64_t id = 0;
        std::uint32_t position = 0;
        bool used = false;
    };
    void grow() {
        std::vector<Slot, LargeAllocator<Slot>> old(slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old)
            if (slot.used)
                slots_[slotOf(slot.id)] = slot;
    }
    // Ids are mostly consecutive: spread them before masking.
    static std::size_t homeOf(std::int64_t id) noexcept {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull >> 17);
    }
    std::size_t slotOf(std::int64_t id) const {
        std::size_t at = homeOf(id) & mask_;
        while (slots_[at].used && slots_[at].id != id)
            at = (at + 1) & mask_;
        return at;
    }
    std::vector<Slot, LargeAllocator<Slot>> slots_;
    std::size_t mask_;
    std::size_t size_ = 0;
};

std::vector<std::uint32_t> chain(const GroupTable& groups, const std::vector<std::uint32_t>& next,
                                 std::string_view identity) {
    std::vector<std::uint32_t> positions;
    if (const Group* group = groups.find(identity))
        for (std::uint32_t at = group->first; at != endOfChain; at = next[at])
            positions.push_back(at);
    return positions;
}

} // namespace

std::size_t ReconciliationIdentityHash::operator()(std::string_view identity) const noexcept {
    if (identity.size() < sizeof(std::uint64_t))
        return std::hash<std::string_view>()(identity);
    std::uint64_t leading = 0;
    std::memcpy(&leading, identity.data(), sizeof leading);
    return static_cast<std::size_t>((leading * 0x9E3779B97F4A7C15ull) >> 17);
}

const QSOEditableSnapshot& LocalReconciliationEntry::snapshot() const {
    if (!kept_)
        kept_ = std::make_unique<const QSOEditableSnapshot>(freshSnapshot());
    return *kept_;
}

QSOEditableSnapshot LocalReconciliationEntry::freshSnapshot() const {
    // An entry is made only for a record that has a snapshot.
    return *QSOEditableSnapshot::fromADIF(record);
}

namespace {

using FieldEnd = std::uint32_t;
constexpr std::size_t fieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(QSOEditableSnapshot::fields())>>;
constexpr std::size_t endsSize = fieldCount * sizeof(FieldEnd);

} // namespace

// Texts, and the blocks of the RUMlog records, handed out from blocks of a
// few huge pages each (see LargeAllocator), one lock per text: an index's
// pages are usually made on one thread.
class ReconciliationTextArena final : public ADIFFields::BlockSource {
public:
    ReconciliationTextArena() = default;
    ReconciliationTextArena(const ReconciliationTextArena&) = delete;
    ReconciliationTextArena& operator=(const ReconciliationTextArena&) = delete;
    ~ReconciliationTextArena() {
        for (const Block& block : blocks_)
            LargeAllocator<char>().deallocate(block.data, block.size);
    }

    void* takeBlock(std::size_t bytes) override { return allocate(bytes); }

    // Aligned to 8.
    char* allocate(std::size_t bytes) {
        bytes = (bytes + 7) & ~std::size_t{7};
        std::lock_guard guard(mutex_);
        if (bytes > blockSize / 4)
            return add(bytes); // a block of its own, the current one kept
        if (left_ < bytes) {
            next_ = add(blockSize);
            left_ = blockSize;
        }
        char* out = next_;
        next_ += bytes;
        left_ -= bytes;
        return out;
    }

private:
    static constexpr std::size_t blockSize = std::size_t{4} << 20;
    struct Block {
        char* data;
        std::size_t size;
    };
    char* add(std::size_t size) {
        blocks_.reserve(blocks_.size() + 1);
        char* data = LargeAllocator<char>().allocate(size);
        blocks_.push_back(Block{data, size});
        return data;
    }
    std::mutex mutex_;
    std::vector<Block> blocks_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
};

RemoteReconciliationEntry::RemoteReconciliationEntry(std::int64_t id_, const QSOEditableSnapshot& snapshot,
                                                     std::string_view identity, std::string_view content,
                                                     ReconciliationTextArena& texts)
    : id(id_), semanticIdentityHash(identity), contentHash(content) {
    const auto& fields = QSOEditableSnapshot::fields();
    std::size_t bytes = 0;
    for (const auto& field : fields)
        bytes += (snapshot.*field.member).size();
    if (bytes > std::numeric_limits<FieldEnd>::max())
        throw std::length_error("a Wavelog contact's texts are too long to be indexed");
    char* const start = texts.allocate(endsSize + bytes);
    texts_ = std::string_view(start, endsSize + bytes);
    char* ends = start;
    char* out = start + endsSize;
    FieldEnd end = 0;
    for (std::size_t i = 0; i < fieldCount; ++i) {
        const std::string& text = snapshot.*fields[i].member;
        std::memcpy(out, text.data(), text.size());
        out += text.size();
        end += static_cast<FieldEnd>(text.size());
        std::memcpy(ends + i * sizeof(FieldEnd), &end, sizeof end);
    }
}

const QSOEditableSnapshot& RemoteReconciliationEntry::snapshot() const {
    if (!kept_)
        kept_ = std::make_unique<const QSOEditableSnapshot>(freshSnapshot());
    return *kept_;
}

QSOEditableSnapshot RemoteReconciliationEntry::freshSnapshot() const {
    QSOEditableSnapshot snapshot;
    if (texts_.empty())
        return snapshot; // an emptied entry
    const auto& fields = QSOEditableSnapshot::fields();
    const char* bytes = texts_.data() + endsSize;
    FieldEnd start = 0;
    for (std::size_t i = 0; i < fieldCount; ++i) {
        FieldEnd end = 0;
        std::memcpy(&end, texts_.data() + i * sizeof(FieldEnd), sizeof end);
        (snapshot.*fields[i].member).assign(bytes + start, end - start);
        start = end;
    }
    return snapshot;
}

struct ReconciliationIndex::Storage {
    // The Wavelog contacts' texts and the RUMlog records' blocks; before the
    // entries that point into it, so that it goes after them.
    ReconciliationTextArena blocks;
    EntryArray<LocalReconciliationEntry> local;
    std::vector<std::uint32_t> localNext;
    GroupTable localGroups;
    // The Wavelog entries page by page, with each page's first position;
    // an earlier entry of a repeated id is emptied and counts nowhere.
    std::vector<EntryArray<RemoteReconciliationEntry>> remotePages;
    std::vector<std::uint32_t> remotePageStarts;
    std::uint32_t remoteEnd = 0;
    std::vector<std::uint32_t> remoteNext;
    PositionTable byID;
    std::size_t remoteEntries = 0; // ids whose latest contact has an entry
    GroupTable remoteGroups;
    // The RUMlog entries being made beside the Wavelog pages; last, so that
    // it ends before anything it writes to goes.
    std::exception_ptr localFailure;
    std::jthread localMaker;

    RemoteReconciliationEntry& remoteAt(std::uint32_t position) {
        const std::size_t page =
            static_cast<std::size_t>(std::upper_bound(remotePageStarts.begin(), remotePageStarts.end(), position) -
                                     remotePageStarts.begin()) -
            1;
        return remotePages[page][position - remotePageStarts[page]];
    }
};

ReconciliationIndex::ReconciliationIndex() : storage_(std::make_unique<Storage>()) {}

ADIFFields::BlockSource& ReconciliationIndex::recordBlocks() noexcept { return storage_->blocks; }
ReconciliationIndex::~ReconciliationIndex() = default;
ReconciliationIndex::ReconciliationIndex(ReconciliationIndex&&) noexcept = default;
ReconciliationIndex& ReconciliationIndex::operator=(ReconciliationIndex&&) noexcept = default;

ReconciliationIndex::ReconciliationIndex(std::vector<ADIFRecord> localRecords, std::vector<WavelogQSO> remoteQSOs)
    : storage_(std::make_unique<Storage>()) {
    addRemote(std::move(remoteQSOs));
    build(std::move(localRecords));
}

std::size_t ReconciliationIndex::addRemote(std::vector<WavelogQSO> contacts) {
    const std::size_t replaced = addRemotePage(contacts);
    std::vector<WavelogQSO>().swap(contacts);
    return replaced;
}

std::size_t ReconciliationIndex::addRemotePage(const std::vector<WavelogQSO>& contacts) {
    Storage& s = *storage_;
    std::vector<std::int64_t> ids;
    ids.reserve(contacts.size());
    for (const WavelogQSO& qso : contacts)
        ids.push_back(qso.id);
    std::vector<char> made;
    EntryArray<RemoteReconciliationEntry> page = entriesOf<RemoteReconciliationEntry>(
        contacts,
        [&s, snapshot = QSOEditableSnapshot()](const WavelogQSO& qso, RemoteReconciliationEntry* slot) mutable {
            if (!QSOEditableSnapshot::fromWavelog(qso, snapshot))
                return false;
            ::new (static_cast<void*>(slot))
                RemoteReconciliationEntry(qso.id, snapshot, HashText(snapshot.semanticIdentityDigest()),
                                          HashText(snapshot.contentDigest()), s.blocks);
            return true;
        },
        made);

    const std::uint32_t start = s.remoteEnd;
    std::size_t replaced = 0;
    std::uint32_t next = start;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::uint32_t position = made[i] ? next++ : endOfChain;
        const std::optional<std::uint32_t> earlier = s.byID.set(ids[i], position);
        if (position != endOfChain)
            ++s.remoteEntries;
        if (!earlier)
            continue;
        ++replaced;
        if (*earlier != endOfChain) {
            // Still in this page's array, or in an earlier page's.
            if (*earlier >= start)
                page[*earlier - start] = RemoteReconciliationEntry();
            else
                s.remoteAt(*earlier) = RemoteReconciliationEntry();
            --s.remoteEntries;
        }
    }
    if (page.size() > 0) {
        s.remotePageStarts.push_back(start);
        s.remotePages.push_back(std::move(page));
        s.remoteEnd = next;
    }
    return replaced;
}

namespace {

EntryArray<LocalReconciliationEntry> localEntriesOf(std::vector<ADIFRecord> records, unsigned threadsAtMost) {
    std::vector<char> made;
    EntryArray<LocalReconciliationEntry> entries = entriesOf<LocalReconciliationEntry>(
        records,
        [snapshot = QSOEditableSnapshot()](ADIFRecord& record, LocalReconciliationEntry* slot) mutable {
            if (!QSOEditableSnapshot::fromADIF(record, snapshot))
                return false;
            ::new (static_cast<void*>(slot))
                LocalReconciliationEntry(std::move(record), HashText(snapshot.semanticIdentityDigest()),
                                         HashText(snapshot.contentDigest()), {});
            slot->rowID = TolvanAppModel::recordRumlogRowID(slot->record);
            return true;
        },
        made, threadsAtMost);
    std::vector<ADIFRecord>().swap(records);
    return entries;
}

} // namespace

void ReconciliationIndex::hashLocal(std::vector<ADIFRecord> localRecords) {
    Storage& s = *storage_;
    if (s.localMaker.joinable())
        throw std::logic_error("the RUMlog records are being indexed already");
    // One thread: the pages are read meanwhile, so more threads would only
    // cost more CPU for a wait the run spends anyway.
    s.localMaker = std::jthread([&s, records = std::move(localRecords)]() mutable {
        try {
            s.local = localEntriesOf(std::move(records), 1);
        } catch (...) {
            s.localFailure = std::current_exception();
        }
    });
}

void ReconciliationIndex::build() {
    Storage& s = *storage_;
    if (!s.localMaker.joinable())
        throw std::logic_error("no RUMlog records are being indexed");
    s.localMaker.join();
    if (s.localFailure)
        std::rethrow_exception(std::exchange(s.localFailure, nullptr));
    makeGroups();
}

void ReconciliationIndex::build(std::vector<ADIFRecord> localRecords) {
    storage_->local = localEntriesOf(std::move(localRecords), mostThreads);
    makeGroups();
}

void ReconciliationIndex::makeGroups() {
    Storage& s = *storage_;
    s.localNext.assign(s.local.size(), endOfChain);
    s.localGroups = GroupTable(s.local.size());
    for (std::size_t i = 0; i < s.local.size(); ++i)
        s.localGroups.add(s.local[i].semanticIdentityHash, static_cast<std::uint32_t>(i), s.localNext);

    s.remoteNext.assign(s.remoteEnd, endOfChain);
    s.remoteGroups = GroupTable(s.remoteEntries);
    // In entry order, which walks the entries' memory once, front to back.
    for (std::size_t page = 0; page < s.remotePages.size(); ++page) {
        for (std::size_t offset = 0; offset < s.remotePages[page].size(); ++offset) {
            const RemoteReconciliationEntry& entry = s.remotePages[page][offset];
            const auto position = static_cast<std::uint32_t>(s.remotePageStarts[page] + offset);
            // An emptied earlier entry of a repeated id is not its id's entry.
            const std::uint32_t* current = s.byID.find(entry.id);
            if (current && *current == position)
                s.remoteGroups.add(entry.semanticIdentityHash, position, s.remoteNext);
        }
    }
}

std::span<const LocalReconciliationEntry> ReconciliationIndex::localEntries() const noexcept {
    return {storage_->local.data(), storage_->local.size()};
}

std::vector<std::size_t> ReconciliationIndex::localGroup(std::string_view identity) const {
    const std::vector<std::uint32_t> positions = chain(storage_->localGroups, storage_->localNext, identity);
    return std::vector<std::size_t>(positions.begin(), positions.end());
}

std::size_t ReconciliationIndex::localCount(std::string_view identity) const {
    const Group* group = storage_->localGroups.find(identity);
    return group ? group->count : 0;
}

std::size_t ReconciliationIndex::localGroupCount() const noexcept { return storage_->localGroups.size(); }

void ReconciliationIndex::forEachLocalGroup(const GroupVisit& visit) const {
    for (const Group& group : storage_->localGroups.slots())
        if (group.count)
            visit(group.identity, group.count, storage_->local[group.first]);
}

void ReconciliationIndex::forEachRemote(const std::function<void(const RemoteReconciliationEntry&)>& visit) const {
    const Storage& s = *storage_;
    for (std::size_t page = 0; page < s.remotePages.size(); ++page) {
        for (std::size_t offset = 0; offset < s.remotePages[page].size(); ++offset) {
            const RemoteReconciliationEntry& entry = s.remotePages[page][offset];
            const std::uint32_t* current = s.byID.find(entry.id);
            if (current && *current == s.remotePageStarts[page] + offset)
                visit(entry);
        }
    }
}

void ReconciliationIndex::prefetch(std::int64_t id, std::size_t identityHash) const noexcept {
    storage_->byID.prefetch(id);
    storage_->localGroups.prefetch(identityHash);
}

const RemoteReconciliationEntry* ReconciliationIndex::remote(std::int64_t id) const {
    const std::uint32_t* position = storage_->byID.find(id);
    return position && *position != endOfChain ? &storage_->remoteAt(*position) : nullptr;
}

std::size_t ReconciliationIndex::remoteCount() const noexcept { return storage_->remoteEntries; }

std::vector<std::int64_t> ReconciliationIndex::remoteGroup(std::string_view identity) const {
    std::vector<std::int64_t> ids;
    for (const std::uint32_t position : chain(storage_->remoteGroups, storage_->remoteNext, identity))
        ids.push_back(storage_->remoteAt(position).id);
    return ids;
}

std::size_t ReconciliationIndex::remoteGroupCount() const noexcept { return storage_->remoteGroups.size(); }

const LocalReconciliationEntry* ReconciliationIndex::onlyLocal(std::string_view identity) const {
    const Group* group = storage_->localGroups.find(identity);
    return group && group->count == 1 ? &storage_->local[group->first] : nullptr;
}

const RemoteReconciliationEntry* ReconciliationIndex::onlyRemote(std::string_view identity) const {
    const Group* group = storage_->remoteGroups.find(identity);
    return group && group->count == 1 ? &storage_->remoteAt(group->first) : nullptr;
}

} // namespace tolvan
