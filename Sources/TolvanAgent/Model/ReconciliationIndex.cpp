#include "Model/ReconciliationIndex.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

namespace tolvan {
namespace {

// Below this many inputs per thread, starting threads costs more than it saves.
constexpr std::size_t inputsPerThread = 4096;
constexpr unsigned mostThreads = 8;

// The entries made from the inputs, in input order; `make` takes an input
// over and returns its entry or nothing. The inputs are split in contiguous
// runs, one per thread, so each input is touched by one thread only.
template <typename Entry, typename Input, typename Make>
std::vector<Entry> entriesOf(std::vector<Input>& inputs, Make make) {
    const std::size_t count = inputs.size();
    const unsigned available = std::max(1u, std::min(std::thread::hardware_concurrency(), mostThreads));
    const auto threads =
        static_cast<unsigned>(std::clamp<std::size_t>(count / inputsPerThread, 1, available));
    std::vector<std::vector<Entry>> parts(threads);
    std::vector<std::exception_ptr> failures(threads);
    auto work = [&](unsigned part) {
        try {
            const std::size_t begin = count * part / threads;
            const std::size_t end = count * (part + 1) / threads;
            std::vector<Entry>& out = parts[part];
            out.reserve(end - begin);
            for (std::size_t i = begin; i < end; ++i)
                if (std::optional<Entry> entry = make(inputs[i]))
                    out.push_back(std::move(*entry));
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
    for (const auto& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    if (threads == 1)
        return std::move(parts.front());
    std::size_t total = 0;
    for (const auto& part : parts)
        total += part.size();
    std::vector<Entry> all;
    all.reserve(total);
    for (auto& part : parts) {
        all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        std::vector<Entry>().swap(part);
    }
    return all;
}

} // namespace

ReconciliationIndex::ReconciliationIndex(std::vector<ADIFRecord> localRecords, std::vector<WavelogQSO> remoteQSOs) {
    localEntries_ = entriesOf<LocalReconciliationEntry>(
        localRecords, [](ADIFRecord& record) -> std::optional<LocalReconciliationEntry> {
            std::optional<QSOEditableSnapshot> snapshot = QSOEditableSnapshot::fromADIF(record);
            if (!snapshot)
                return std::nullopt;
            std::string identity = snapshot->semanticIdentityHash();
            std::string content = snapshot->contentHash();
            return LocalReconciliationEntry{std::move(record), std::move(*snapshot), std::move(identity),
                                            std::move(content)};
        });
    std::vector<ADIFRecord>().swap(localRecords);
    std::vector<RemoteReconciliationEntry> remotes = entriesOf<RemoteReconciliationEntry>(
        remoteQSOs, [](WavelogQSO& qso) -> std::optional<RemoteReconciliationEntry> {
            std::optional<QSOEditableSnapshot> snapshot = QSOEditableSnapshot::fromWavelog(qso);
            if (!snapshot)
                return std::nullopt;
            std::string identity = snapshot->semanticIdentityHash();
            std::string content = snapshot->contentHash();
            return RemoteReconciliationEntry{std::move(qso), std::move(*snapshot), std::move(identity),
                                             std::move(content)};
        });
    std::vector<WavelogQSO>().swap(remoteQSOs);

    localGroups_.reserve(localEntries_.size());
    for (std::size_t i = 0; i < localEntries_.size(); ++i)
        localGroups_[localEntries_[i].semanticIdentityHash].push_back(i);

    remoteByID_.reserve(remotes.size());
    for (auto& entry : remotes) {
        const std::int64_t id = entry.qso.id;
        remoteByID_.insert_or_assign(id, std::move(entry));
    }
    std::vector<RemoteReconciliationEntry>().swap(remotes);
    remoteGroups_.reserve(remoteByID_.size());
    for (const auto& [id, entry] : remoteByID_)
        remoteGroups_[entry.semanticIdentityHash].push_back(id);
}

std::size_t ReconciliationIndex::localCount(const std::string& identity) const {
    const auto found = localGroups_.find(identity);
    return found == localGroups_.end() ? 0 : found->second.size();
}

const LocalReconciliationEntry* ReconciliationIndex::onlyLocal(const std::string& identity) const {
    const auto found = localGroups_.find(identity);
    if (found == localGroups_.end() || found->second.size() != 1)
        return nullptr;
    return &localEntries_[found->second.front()];
}

const RemoteReconciliationEntry* ReconciliationIndex::onlyRemote(const std::string& identity) const {
    const auto found = remoteGroups_.find(identity);
    if (found == remoteGroups_.end() || found->second.size() != 1)
        return nullptr;
    return remote(found->second.front());
}

const RemoteReconciliationEntry* ReconciliationIndex::remote(std::int64_t id) const {
    const auto found = remoteByID_.find(id);
    return found == remoteByID_.end() ? nullptr : &found->second;
}

} // namespace tolvan
