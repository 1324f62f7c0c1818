// The full edit reconciliation run and the RUMlog replacement readback.

#include "Model/TolvanAppModel.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "Model/LocalizedNumber.hpp"
#include "Model/LogbookTime.hpp"
#include "Model/ReconciliationIdentitySet.hpp"
#include "Model/ReconciliationIndex.hpp"
#include "Platform/FreedMemory.hpp"
#include "Platform/LargeAllocator.hpp"
#include "Rumlog/RumlogPeerTolvan.hpp"
#include "Rumlog/RumlogSQLiteReader.hpp"
#include "Rumlog/RumlogSQLiteReaderError.hpp"
#include "State/ReconciliationJournal.hpp"
#include "State/ReconciliationStoredLinks.hpp"
#include "State/TolvanFileStore.hpp"

namespace tolvan {
namespace {

using namespace std::chrono_literals;

const char* const bootstrapFirstText = "Complete the initial bootstrap before reconciling edits.";
const char* const choosePathText = "Choose the .rlog file currently open in RUMlogNG.";
const char* const readingRumlogText = "Reading the complete RUMlog logbook…";
const char* const readingWavelogText = "Reading Wavelog contacts for edit reconciliation…";
const char* const indexingText = "Indexing contacts for edit reconciliation…";
constexpr std::int64_t wavelogPageSize = 5000;
constexpr int fileReadbackAttempts = 20;
constexpr auto fileReadbackPause = 250ms;
constexpr auto exportReadbackPause = 750ms;
constexpr auto exportReadbackTimeout = 120s;
const char* const exportReadbackSince = "1970-01-01 00:00:00";

// The run's baselines, changed in place: the links a document gave in the
// writer's form stay texts until the run needs one whole (most it never
// does), the others are links of the state. The first change of each id
// keeps the link it replaced, so that a failed run can hand back the state
// it started from without ever holding a second copy of every link.
class WorkingState {
public:
    // What the run looks at first; the texts stay valid while the link is
    // not replaced.
    struct Head {
        std::optional<std::int64_t> rumlogRowID;
        std::string_view semanticIdentityHash;
        std::string_view rumlogContentHash;
        std::string_view wavelogContentHash;
    };

    WorkingState(ReconciliationState start, ReconciliationStoredLinks texts)
        : state_(std::move(start)), texts_(std::move(texts)), lastRunAt_(state_.lastRunAt),
          version_(state_.localSnapshotVersion), pending_(state_.pendingChanges),
          generation_(state_.journalGeneration) {
        // A link the state holds (one the journal gave) replaces its text.
        for (const auto& [id, link] : state_.links)
            if (const std::size_t position = texts_.find(id); position != ReconciliationStoredLinks::npos)
                texts_.release(position);
        for (std::size_t i = 0; i < texts_.size(); ++i)
            heldTexts_ += texts_.holds(i) ? 1 : 0;
    }

    const ReconciliationState& state() const noexcept { return state_; }
    ReconciliationState& mutableState() noexcept { return state_; }
    const ReconciliationStoredLinks& texts() const noexcept { return texts_; }

    bool empty() const noexcept { return state_.links.empty() && heldTexts_ == 0; }
    bool has(std::int64_t id) const {
        if (state_.links.contains(id))
            return true;
        const std::size_t position = texts_.find(id);
        return position != ReconciliationStoredLinks::npos && texts_.holds(position);
    }
    std::size_t size() const noexcept { return state_.links.size() + heldTexts_; }
    // Every id, ascending.
    std::vector<std::int64_t> ids() const {
        std::vector<std::int64_t> ids;
        ids.reserve(size());
        forEachHead([&ids](std::int64_t id, const Head&) { ids.push_back(id); });
        return ids;
    }
    // Every link, in ascending ids.
    template <typename Visit> void forEachHead(Visit&& visit) const {
        auto link = state_.links.begin();
        for (std::size_t i = 0; i <= texts_.size(); ++i) {
            const bool text = i < texts_.size() && texts_.holds(i);
            if (i < texts_.size() && !text)
                continue;
            const std::int64_t textID = text ? texts_.head(i).id : 0;
            for (; link != state_.links.end() && (!text || link->first < textID); ++link)
                visit(link->first, headOf(link->second));
            if (text)
                visit(textID, headOf(texts_.head(i)));
        }
    }
    Head head(std::int64_t id) const {
        if (const auto found = state_.links.find(id); found != state_.links.end())
            return headOf(found->second);
        return headOf(texts_.head(texts_.find(id)));
    }
    // The whole link, read from its text the first time.
    const ReconciliationLink& link(std::int64_t id) {
        if (const auto found = state_.links.find(id); found != state_.links.end())
            return found->second;
        const std::size_t position = texts_.find(id);
        ReconciliationLink& link = state_.links.emplace(id, texts_.link(position)).first->second;
        texts_.release(position);
        --heldTexts_;
        return link;
    }

    // Stores the link under the id whatever it held.
    void replace(std::int64_t id, ReconciliationLink link) {
        if (const std::size_t position = texts_.find(id);
            position != ReconciliationStoredLinks::npos && texts_.holds(position))
            this->link(id);
        auto found = state_.links.find(id);
        if (found == state_.links.end()) {
            originals_.try_emplace(id, std::nullopt);
            state_.links.emplace(id, std::move(link));
        } else {
            originals_.try_emplace(id, std::move(found->second));
            found->second = std::move(link);
        }
    }

    const PendingReconciliationChange* pending(std::int64_t id) const {
        const auto found = state_.pendingChanges.find(id);
        return found == state_.pendingChanges.end() ? nullptr : &found->second;
    }
    void setPending(std::int64_t id, PendingReconciliationChange change) {
        state_.pendingChanges.insert_or_assign(id, std::move(change));
    }
    bool settle(std::int64_t id) { return state_.pendingChanges.erase(id) > 0; }

    ReconciliationSummary summary() const {
        ReconciliationSummary summary;
        summary.head = ReconciliationSummary::headOf(state_);
        summary.linkCount = size();
        summary.linkedRowIDs.reserve(size());
        forEachHead([&summary](std::int64_t, const Head& head) {
            if (head.rumlogRowID)
                summary.linkedRowIDs.push_back(*head.rumlogRowID);
        });
        summary.settleLinkedRowIDs();
        return summary;
    }

    // The state as it was given. What the journal holds of the run is laid
    // over it again by the next run.
    ReconciliationState restored() && {
        for (auto& [id, original] : originals_) {
            if (original)
                state_.links.insert_or_assign(id, std::move(*original));
            else
                state_.links.erase(id);
        }
        state_.lastRunAt = lastRunAt_;
        state_.localSnapshotVersion = version_;
        state_.pendingChanges = std::move(pending_);
        state_.journalGeneration = generation_;
        return std::move(*this).finished();
    }

    // Every link whole (a state without a file store never has texts).
    ReconciliationState finished() && {
        for (std::size_t i = 0; i < texts_.size(); ++i)
            if (texts_.holds(i))
                link(texts_.head(i).id);
        return std::move(state_);
    }

private:
    static Head headOf(const ReconciliationLink& link) {
        return Head{link.rumlogRowID, link.semanticIdentityHash, link.rumlogContentHash, link.wavelogContentHash};
    }
    static Head headOf(const ReconciliationStoredLinks::Head& head) {
        return Head{head.rumlogRowID, head.semanticIdentityHash, head.rumlogContentHash, head.wavelogContentHash};
    }

    ReconciliationState state_;
    ReconciliationStoredLinks texts_;
    std::size_t heldTexts_ = 0;
    std::map<std::int64_t, std::optional<ReconciliationLink>> originals_;
    std::optional<std::chrono::system_clock::time_point> lastRunAt_;
    std::optional<std::int64_t> version_;
    std::map<std::int64_t, PendingReconciliationChange> pending_;
    std::optional<std::int64_t> generation_;
};

// Stores the link unless the state holds an equal one under the id.
void updateReconciliationLink(const ReconciliationLink& link, std::int64_t id, WorkingState& state, bool& dirty) {
    if (state.has(id) && state.link(id) == link)
        return;
    state.replace(id, link);
    dirty = true;
}

// A new baseline from two index entries, reusing the hashes they carry.
ReconciliationLink linkOf(const LocalReconciliationEntry& local, const RemoteReconciliationEntry& remote) {
    ReconciliationLink link;
    link.wavelogID = remote.id;
    link.rumlogRowID = local.rowID;
    link.semanticIdentityHash = local.semanticIdentityHash;
    link.rumlogSnapshot = local.freshSnapshot();
    link.wavelogSnapshot = remote.freshSnapshot();
    link.rumlogContentHash = local.contentHash;
    link.wavelogContentHash = remote.contentHash;
    return link;
}

std::string contactDescription(const QSOEditableSnapshot& snapshot) {
    return snapshot.call + " " + logbooktime::fromADIF(snapshot.qsoDate, snapshot.timeOn);
}

const char* const differentSidesText =
    "RUMlog and Wavelog hold it differently and neither side can be told to be the edited one; it is linked "
    "once both hold the same.";
const char* const changedMeanwhileText = "changed while the run was under way; the next run decides afresh.";

// Every contact held exactly once on each side, by Wavelog id, skipping the
// ids `skip` says are linked already. A pair whose two sides differ is not
// linked: nothing tells which side was edited since one was copied from the
// other, and a baseline of the two would hide the difference for ever. Each
// such pair counts as a conflict.
template <typename Skip>
std::vector<ReconciliationLink> newLinks(const ReconciliationIndex& index, Skip&& skip,
                                         FullReconciliationResult& result) {
    std::vector<ReconciliationLink> links;
    const RemoteReconciliationEntry* firstDiffering = nullptr;
    // From the Wavelog side: most of its contacts are linked, and those are
    // passed over without a lookup by identity.
    index.forEachRemote([&](const RemoteReconciliationEntry& remote) {
        if (skip(remote.id) || index.onlyRemote(remote.semanticIdentityHash) != &remote)
            return;
        const LocalReconciliationEntry* local = index.onlyLocal(remote.semanticIdentityHash);
        if (!local)
            return;
        if (local->contentHash != remote.contentHash) {
            ++result.conflicts;
            if (!firstDiffering || remote.id < firstDiffering->id)
                firstDiffering = &remote;
            return;
        }
        links.push_back(linkOf(*local, remote));
    });
    if (firstDiffering && result.heldContact.empty())
        result.heldContact = contactDescription(firstDiffering->snapshot()) + ": " + differentSidesText;
    // Ascending ids, so that the links go into the map in order.
    std::sort(links.begin(), links.end(),
              [](const ReconciliationLink& a, const ReconciliationLink& b) { return a.wavelogID < b.wavelogID; });
    return links;
}

// The identities of a run's links.
using LinkedIdentities = ReconciliationIdentitySet;

// The identity-change search: the one RUMlog record that a link's contact
// has become by a change of one identity field in RUMlog. Only a record that
// can be the same row edited qualifies: it carries the link's row id when the
// link knows one (RUMlogNG keeps the row of an edited contact), its identity
// is neither linked nor held by Wavelog (a new contact live sync uploaded),
// and all else equals the baseline. Its lookups are made once, at the first
// search of a run, so a held link costs a lookup and not a scan.
class IdentityChangeSearch {
public:
    IdentityChangeSearch(const ReconciliationIndex& index, const LinkedIdentities& linked)
        : index_(index), linked_(linked) {}

    const LocalReconciliationEntry* find(const ReconciliationLink& link) {
        build();
        const auto qualifies = [&](const LocalReconciliationEntry& entry) {
            return !linked_.contains(entry.semanticIdentityHash) &&
                   entry.snapshot().identityDifferenceCount(link.rumlogSnapshot) == 1 &&
                   entry.snapshot().nonIdentityContentHash() == link.rumlogSnapshot.nonIdentityContentHash() &&
                   index_.remoteGroup(entry.semanticIdentityHash).empty();
        };
        const auto entries = index_.localEntries();
        if (link.rumlogRowID) {
            const auto at = std::lower_bound(byRow_.begin(), byRow_.end(),
                                             std::pair<std::int64_t, std::size_t>(*link.rumlogRowID, 0));
            if (at == byRow_.end() || at->first != *link.rumlogRowID || !qualifies(entries[at->second]))
                return nullptr;
            return &entries[at->second];
        }
        const LocalReconciliationEntry* candidate = nullptr;
        const auto [first, last] = byContent_.equal_range(link.rumlogSnapshot.nonIdentityContentHash());
        // In logbook order, as a scan would meet them.
        std::vector<std::size_t> positions;
        for (auto at = first; at != last; ++at)
            positions.push_back(at->second);
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        for (const std::size_t position : positions) {
            if (!qualifies(entries[position]))
                continue;
            if (candidate)
                return nullptr;
            candidate = &entries[position];
        }
        return candidate;
    }

    // A link left this identity: its records become candidates.
    void unlinked(std::string_view identity) {
        if (!built_)
            return;
        for (const std::size_t position : index_.localGroup(identity))
            byContent_.emplace(index_.localEntries()[position].snapshot().nonIdentityContentHash(), position);
    }

private:
    void build() {
        if (built_)
            return;
        built_ = true;
        const auto entries = index_.localEntries();
        byRow_.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].rowID)
                byRow_.emplace_back(*entries[i].rowID, i);
            // A linked record can only be a candidate once its link moves on.
            if (!linked_.contains(entries[i].semanticIdentityHash))
                byContent_.emplace(entries[i].snapshot().nonIdentityContentHash(), i);
        }
        std::sort(byRow_.begin(), byRow_.end());
    }

    const ReconciliationIndex& index_;
    const LinkedIdentities& linked_;
    bool built_ = false;
    std::vector<std::pair<std::int64_t, std::size_t>> byRow_;
    std::unordered_multimap<std::string, std::size_t> byContent_;
};

// A refusal that concerns this one contact (its fields), not the server,
// the token, its rights or the load: the run holds the contact and goes on.
// A time-out or a rate limit ends the run like a server error; the next run
// tries again.
bool refusesOnlyThisContact(const WavelogClientError& error) {
    return error.errorCase() == WavelogClientError::Case::rejected && error.status() >= 400 &&
           error.status() < 500 && error.status() != 401 && error.status() != 403 && error.status() != 408 &&
           error.status() != 429;
}

// The migration to the current snapshot format: every link found once on
// both sides takes the four newer fields of each side into its baselines;
// the others are counted as conflicts and left as they are.
void migrateSnapshots(const ReconciliationIndex& index, WorkingState& working, FullReconciliationResult& result) {
    for (const std::int64_t id : working.ids()) {
        ReconciliationLink link = working.link(id);
        const RemoteReconciliationEntry* remote = index.remote(id);
        const LocalReconciliationEntry* local = index.onlyLocal(link.semanticIdentityHash);
        if (!remote || !local) {
            ++result.conflicts;
            continue;
        }
        link.rumlogSnapshot = link.rumlogSnapshot.baseliningNewlySupportedFields(local->freshSnapshot());
        link.wavelogSnapshot = link.wavelogSnapshot.baseliningNewlySupportedFields(remote->freshSnapshot());
        link.rumlogRowID = local->rowID;
        link.rumlogContentHash = link.rumlogSnapshot.contentHash();
        link.wavelogContentHash = link.wavelogSnapshot.contentHash();
        working.replace(id, std::move(link));
        ++result.linksBaselined;
    }
}

// What the normal run reaches outside the index.
struct RunWrites {
    const WavelogClient& client;
    // Sends a replacement (old record, new record, the merged snapshot the
    // new record was made from) and returns the record RUMlog now holds, or
    // nothing when the readback could not find it.
    std::function<std::optional<ADIFRecord>(const ADIFRecord&, const ADIFRecord&, const QSOEditableSnapshot&)>
        replaceInRumlog;
    // The contact of a RUMlog row as the logbook holds it now, or nothing.
    std::function<std::optional<QSOEditableSnapshot>(std::int64_t)> rumlogRow;
    // Makes an identity known to live sync durably.
    std::function<void(const std::string&)> makeKnown;
    // Null without a file store.
    ReconciliationJournal* journal = nullptr;
};

// The record sent to RUMlog for a merged snapshot: every key RUMlog reads a
// changed field from carries it, so RUMlog's own power field cannot bring
// back the old power.
ADIFRecord replacementRecord(const QSOEditableSnapshot& merged, const ADIFRecord& record) {
    ADIFRecord replacement = merged.applying(record);
    if (replacement.fields.contains("APP_RUMLOG_POWER"))
        replacement.fields.set("APP_RUMLOG_POWER", merged.power);
    return replacement;
}

// A pending write of an earlier run that the written side now holds: true,
// and the link becomes what the write made it.
bool landed(const PendingReconciliationChange& change, const ReconciliationIndex& index,
            const RemoteReconciliationEntry& remote) {
    if (change.side == PendingReconciliationChange::Side::wavelog)
        return remote.contentHash == change.link.wavelogContentHash;
    const LocalReconciliationEntry* local = index.onlyLocal(change.link.semanticIdentityHash);
    return local && local->contentHash == change.link.rumlogContentHash;
}

// The normal run over the stored links, in ascending Wavelog id order, then
// the new links; true when a link was stored changed or added. Each write
// that is confirmed goes to the journal before the next one is made.
bool reconcileLinks(const ReconciliationIndex& index, WorkingState& working, FullReconciliationResult& result,
                    const RunWrites& writes) {
    // The identities of the links as views: of texts, which stay, else of
    // copies kept here, as a link of the state may be replaced.
    LinkedIdentities linked;
    std::deque<std::string> identities;
    const auto own = [&identities](std::string_view identity) -> std::string_view {
        return identities.emplace_back(identity);
    };
    linked.reserve(working.size());
    // Ascending, as the links are stored.
    std::vector<std::int64_t> ids;
    std::vector<std::size_t> identityHashes;
    ids.reserve(working.size());
    identityHashes.reserve(working.size());
    working.forEachHead([&](std::int64_t id, const WorkingState::Head& head) {
        linked.insert(working.state().links.contains(id) ? own(head.semanticIdentityHash) : head.semanticIdentityHash);
        ids.push_back(id);
        identityHashes.push_back(ReconciliationIdentityHash()(head.semanticIdentityHash));
    });
    IdentityChangeSearch search(index, linked);
    bool dirty = false;
    // A contact whose edit Wavelog will not take: held like a conflict.
    const auto hold = [&result](const QSOEditableSnapshot& contact, const std::string& message) {
        ++result.conflicts;
        if (result.heldEdit.empty())
            result.heldEdit = contactDescription(contact) + ": " + message;
    };
    // A contact held for a reason of RUMlog's, or of the user's.
    const auto holdContact = [&result](const QSOEditableSnapshot& contact, const std::string& message) {
        ++result.conflicts;
        if (result.heldContact.empty())
            result.heldContact = contactDescription(contact) + ": " + message;
    };
    const auto moveIdentity = [&](std::string_view from, std::string_view to) {
        if (from == to)
            return;
        linked.erase(from);
        linked.insert(own(to));
        search.unlinked(from);
    };
    const auto takeIdentity = [&moveIdentity](ReconciliationLink& link, std::string identity) {
        moveIdentity(link.semanticIdentityHash, identity);
        link.semanticIdentityHash = std::move(identity);
    };
    const auto journalPending = [&](std::int64_t id, PendingReconciliationChange change) {
        if (writes.journal)
            writes.journal->recordPending(working.state(), id, change);
        working.setPending(id, std::move(change));
        dirty = true;
    };
    // A confirmed write: journaled at once, on disk with the pending record
    // of the next write (flushed before that write goes out) or with the
    // run's last flush.
    const auto confirm = [&](std::int64_t id, const ReconciliationLink& link) {
        if (writes.journal)
            writes.journal->recordLink(working.state(), link);
        working.settle(id);
        updateReconciliationLink(link, id, working, dirty);
    };

    // Far enough ahead for memory to answer, near enough to stay in the cache.
    constexpr std::size_t lookAhead = 16;
    for (std::size_t at = 0; at < ids.size(); ++at) {
        const std::int64_t id = ids[at];
        if (at + lookAhead < ids.size())
            index.prefetch(ids[at + lookAhead], identityHashes[at + lookAhead]);
        const RemoteReconciliationEntry* remote = index.remote(id);
        if (!remote) {
            ++result.deletionsHeld;
            continue;
        }
        // A write of an earlier run that was not confirmed: its side holds
        // it (the link takes it) or not (it is dropped and decided afresh).
        if (const PendingReconciliationChange* change = working.pending(id)) {
            if (landed(*change, index, *remote)) {
                const ReconciliationLink& current = working.link(id);
                ReconciliationLink adopted = change->link;
                adopted.rumlogRowID = current.rumlogRowID;
                if (const LocalReconciliationEntry* local = index.onlyLocal(adopted.semanticIdentityHash))
                    adopted.rumlogRowID = local->rowID;
                moveIdentity(current.semanticIdentityHash, adopted.semanticIdentityHash);
                working.replace(id, std::move(adopted));
            }
            working.settle(id);
            dirty = true;
        }
        // Most links are decided from these alone.
        const WorkingState::Head stored = working.head(id);
        const LocalReconciliationEntry* local = index.onlyLocal(stored.semanticIdentityHash);
        // An identity change is looked for only while Wavelog still holds the baseline.
        if (!local && remote->contentHash == stored.wavelogContentHash)
            local = search.find(working.link(id));
        if (!local) {
            ++result.deletionsHeld;
            continue;
        }
        const std::optional<std::int64_t> rowID = local->rowID;
        // Both sides as baselined, the common case: unchanged, decided from
        // the hashes the index holds. Only the row id can have moved.
        if (local->contentHash == stored.rumlogContentHash && remote->contentHash == stored.wavelogContentHash) {
            if (stored.rumlogRowID != rowID) {
                ReconciliationLink moved = working.link(id);
                moved.rumlogRowID = rowID;
                working.replace(id, std::move(moved));
                dirty = true;
            }
            continue;
        }
        ReconciliationLink copy = working.link(id);
        copy.rumlogRowID = rowID;
        switch (reconciliationDecision(copy, local->snapshot(), remote->snapshot())) {
        case ReconciliationDecision::unchanged:
            updateReconciliationLink(copy, id, working, dirty);
            break;
        case ReconciliationDecision::alignBaselines:
            takeIdentity(copy, std::string(local->semanticIdentityHash));
            copy.rumlogSnapshot = local->snapshot();
            copy.wavelogSnapshot = remote->snapshot();
            copy.rumlogContentHash = local->contentHash;
            copy.wavelogContentHash = remote->contentHash;
            updateReconciliationLink(copy, id, working, dirty);
            break;
        case ReconciliationDecision::updateWavelog: {
            // The contact as Wavelog holds it now: an edit made there since
            // the run read it is not overwritten.
            const std::optional<QSOEditableSnapshot> current =
                QSOEditableSnapshot::fromWavelog(writes.client.getQSO(id));
            if (!current || !(*current == remote->snapshot())) {
                holdContact(local->snapshot(), std::string("Wavelog's contact ") + changedMeanwhileText);
                break;
            }
            const WavelogQSOUpdate fields = local->snapshot().wavelogUpdate(copy.rumlogSnapshot);
            const QSOEditableSnapshot expected = remote->snapshot().mergingChanges(copy.rumlogSnapshot, local->snapshot());
            PendingReconciliationChange change;
            change.side = PendingReconciliationChange::Side::wavelog;
            change.link = ReconciliationLink(id, rowID, local->snapshot(), expected);
            journalPending(id, change);
            try {
                writes.client.updateQSO(id, fields);
            } catch (const WavelogClientError& error) {
                if (!refusesOnlyThisContact(error))
                    throw;
                working.settle(id);
                hold(local->snapshot(), error.message().value_or(error.what()));
                break;
            }
            std::optional<QSOEditableSnapshot> readback = QSOEditableSnapshot::fromWavelog(writes.client.getQSO(id));
            if (!readback)
                throw WavelogClientError::invalidResponse();
            if (!(*readback == expected)) {
                working.settle(id);
                hold(local->snapshot(), WavelogClientError::writeVerificationFailed(id).what());
                break;
            }
            takeIdentity(copy, std::string(local->semanticIdentityHash));
            copy.rumlogSnapshot = local->snapshot();
            copy.rumlogContentHash = local->contentHash;
            copy.wavelogContentHash = readback->contentHash();
            copy.wavelogSnapshot = std::move(*readback);
            confirm(id, copy);
            ++result.appliedToWavelog;
            break;
        }
        case ReconciliationDecision::updateRumlog: {
            QSOEditableSnapshot merged = local->snapshot().mergingChanges(copy.wavelogSnapshot, remote->snapshot());
            std::string mergedIdentity = merged.semanticIdentityHash();
            // Carrying the edit would make the contact another linked one.
            if (mergedIdentity != copy.semanticIdentityHash && linked.contains(mergedIdentity)) {
                ++result.conflicts;
                break;
            }
            // The row as RUMlog holds it now: an edit made there since the
            // run read it is not overwritten.
            if (rowID) {
                const std::optional<QSOEditableSnapshot> current = writes.rumlogRow(*rowID);
                if (!current || !(*current == local->snapshot())) {
                    holdContact(local->snapshot(), std::string("RUMlog's contact ") + changedMeanwhileText);
                    break;
                }
            }
            // Live sync must never take the replacement for a new contact,
            // whatever happens to the run from here.
            if (mergedIdentity != copy.semanticIdentityHash)
                writes.makeKnown(mergedIdentity);
            PendingReconciliationChange change;
            change.side = PendingReconciliationChange::Side::rumlog;
            change.link = ReconciliationLink(id, std::nullopt, merged, remote->snapshot());
            journalPending(id, change);
            const std::optional<ADIFRecord> found =
                writes.replaceInRumlog(local->record, replacementRecord(merged, local->record), merged);
            if (!found) {
                // Kept pending: the next run finds the replacement if
                // RUMlogNG applies it late.
                holdContact(local->snapshot(), RumlogPeerTolvanError::writeVerificationFailed().what());
                break;
            }
            takeIdentity(copy, std::move(mergedIdentity));
            copy.rumlogRowID = TolvanAppModel::recordRumlogRowID(*found);
            copy.rumlogContentHash = merged.contentHash();
            copy.rumlogSnapshot = std::move(merged);
            copy.wavelogSnapshot = remote->snapshot();
            copy.wavelogContentHash = remote->contentHash;
            confirm(id, copy);
            ++result.appliedToRumlog;
            break;
        }
        case ReconciliationDecision::conflict:
            updateReconciliationLink(copy, id, working, dirty);
            ++result.conflicts;
            break;
        }
    }

    for (ReconciliationLink& link : newLinks(
             index, [&ids](std::int64_t id) { return std::binary_search(ids.begin(), ids.end(), id); }, result)) {
        const std::int64_t id = link.wavelogID;
        working.replace(id, std::move(link));
        dirty = true;
        ++result.linksBaselined;
    }
    return dirty;
}

} // namespace

FullReconciliationResult TolvanAppModel::runFullReconciliation(std::stop_token stop) {
    // A run passes both logbooks through memory; declared first, so that it
    // is handed back after everything else of the run is freed.
    struct FreedAtTheEnd {
        FreedAtTheEnd() = default;
        FreedAtTheEnd(const FreedAtTheEnd&) = delete;
        FreedAtTheEnd& operator=(const FreedAtTheEnd&) = delete;
        ~FreedAtTheEnd() { returnFreedMemory(); }
    } const freedAtTheEnd;

    // Preconditions, in order.
    bool bootstrapCompleted = false;
    std::shared_ptr<RumlogPeerTolvan> peer;
    std::string peerStatus;
    std::optional<std::string> logbookPath;
    {
        std::lock_guard guard(mutex_);
        bootstrapCompleted = bootstrap_.completed;
        peer = peerTolvan_;
        peerStatus = rumlogPeerStatus_;
        logbookPath = settings_.rumlogLogbookPath;
    }
    if (!bootstrapCompleted)
        throw WavelogClientError::invalidConfiguration(bootstrapFirstText);
    if (!peer)
        throw RumlogPeerTolvanError::socketFailure(peerStatus);
    if (!peer->isConnected())
        throw RumlogPeerTolvanError::notConnected();
    peer.reset();
    if (!logbookPath || logbookPath->empty())
        throw WavelogClientError::invalidConfiguration(choosePathText);
    const std::string path = *logbookPath;
    const WavelogClient client = makeWavelogClient();
    validateOpenLogbook(false);

    // The RUMlog logbook.
    setStatus(readingRumlogText);
    const std::string bundleIdentifier = settingsCopy().rumlogBundleIdentifier;
    // The records lie in the index's room, and so are declared after it:
    // they go first.
    std::optional<ReconciliationIndex> index(std::in_place);
    std::vector<ADIFRecord> records;
    {
        const ADIFFields::UseBlocksOf blocks(index->recordBlocks());
        records = RumlogSQLiteReader(path).records();
    }
    const auto expectedCount = static_cast<std::int64_t>(records.size());
    // Hashed beside the Wavelog pages, which are mostly waiting.
    index->hashLocal(std::move(records));

    // The Wavelog contacts, page by page, each page indexed as it comes: a
    // whole station's contacts are never held as Wavelog sends them. The
    // index keeps the later of two contacts with one id.
    std::int64_t collected = 0;
    std::size_t repeated = 0;
    {
        // One page's room serves every page: fresh memory for each costs
        // more than reading it.
        WavelogQSOPage reply;
        std::string replyRoom;
        for (std::int64_t page = 1;; ++page) {
            setStatus(readingWavelogText,
                      "Page " + std::to_string(page) + " · " + localizedInteger(collected) + " contacts loaded");
            client.listQSOsInto(page, wavelogPageSize, std::nullopt, reply, &replyRoom);
            collected += static_cast<std::int64_t>(reply.data.size());
            repeated += index->addRemotePage(reply.data);
            if (!reply.meta.hasMore)
                break;
        }
    }

    // The RUMlog side of the index.
    if (repeated > 0)
        setStatus(indexingText,
                  localizedInteger(static_cast<std::int64_t>(repeated)) + " repeated page row(s) safely ignored");
    else
        setStatus(indexingText);
    index->build();

    // The working state: the cached one is taken over (and handed back if
    // the run fails), else the stored one, else a fresh one.
    std::int64_t stationID = 0;
    std::shared_ptr<TolvanFileStore> store;
    std::optional<ReconciliationState> start;
    bool fromCache = false;
    {
        std::lock_guard guard(mutex_);
        stationID = settings_.stationID;
        store = fileStore_;
        if (reconciliationState_ && reconciliationState_->stationID == stationID) {
            start = std::move(*reconciliationState_);
            reconciliationState_.reset();
            fromCache = true;
        }
    }
    ReconciliationStoredLinks texts;
    if (!start) {
        if (store) {
            StoredReconciliation stored = store->loadStoredReconciliation(stationID);
            start = std::move(stored.state);
            texts = std::move(stored.texts);
        } else {
            start = TolvanFileStore::freshReconciliationState(stationID);
        }
    }
    // What earlier runs confirmed after the document was last saved.
    std::optional<ReconciliationJournal> journal;
    bool replayed = false;
    if (store) {
        journal.emplace(store->directoryURL(), stationID);
        replayed = journal->replay(*start) > 0;
    }
    WorkingState working(std::move(*start), std::move(texts));
    start.reset();
    // The document takes in the journal, then the journal starts afresh.
    const auto saveDocument = [&] {
        if (!store)
            return;
        // What the journal holds is on disk before the document may take it in.
        journal->flush();
        ReconciliationJournal::advanceGeneration(working.mutableState());
        store->saveReconciliationState(working.state(), &working.texts());
        journal->clear();
    };

    FullReconciliationResult result;
    TimePoint runTime{};
    try {
        const std::optional<std::string> pathNow = settingsCopy().rumlogLogbookPath;
        if (working.empty()) {
            // First run: baselines only, nothing written to either logbook.
            for (ReconciliationLink& link : newLinks(*index, [](std::int64_t) { return false; }, result)) {
                const std::int64_t id = link.wavelogID;
                working.replace(id, std::move(link));
                ++result.linksBaselined;
            }
            // Dropped before the save, which needs the room.
            index.reset();
            runTime = now();
            working.mutableState().lastRunAt = runTime;
            saveDocument();
        } else if (pathNow && !pathNow->empty() &&
                   working.state().localSnapshotVersion != ReconciliationState::currentSnapshotVersion) {
            migrateSnapshots(*index, working, result);
            index.reset();
            runTime = now();
            working.mutableState().localSnapshotVersion = ReconciliationState::currentSnapshotVersion;
            working.mutableState().lastRunAt = runTime;
            saveDocument();
        } else {
            // The readbacks of the run share one connection, and so a count
            // of the logbook while RUMlogNG has changed nothing.
            const RumlogSQLiteReader logbook = RumlogSQLiteReader::holdingConnection(path);
            RunWrites writes{client, {}, {}, {}, journal ? &*journal : nullptr};
            writes.replaceInRumlog = [&](const ADIFRecord& old, const ADIFRecord& updated,
                                         const QSOEditableSnapshot& merged) -> std::optional<ADIFRecord> {
                std::shared_ptr<RumlogPeerTolvan> link;
                std::string status;
                {
                    std::lock_guard guard(mutex_);
                    link = peerTolvan_;
                    status = rumlogPeerStatus_;
                }
                if (!link)
                    throw RumlogPeerTolvanError::socketFailure(status);
                link->sendReplacement(old, updated);
                try {
                    return verifyRumlogReplacement(merged, recordRumlogRowID(old), expectedCount, bundleIdentifier,
                                                   stop, &logbook);
                } catch (const RumlogPeerTolvanError& error) {
                    if (error.errorCase() != RumlogPeerTolvanError::Case::writeVerificationFailed)
                        throw;
                    return std::nullopt;
                }
            };
            writes.rumlogRow = [&](std::int64_t rowID) -> std::optional<QSOEditableSnapshot> {
                const std::optional<ADIFRecord> row = logbook.record(rowID);
                return row ? QSOEditableSnapshot::fromADIF(*row) : std::nullopt;
            };
            writes.makeKnown = [&](const std::string& identity) {
                if (!store)
                    return;
                const std::int64_t syncStation = settingsCopy().stationID;
                ContinuousSyncState sync = store->loadContinuousSyncState(syncStation);
                if (sync.knownFingerprints.contains(identity))
                    return;
                sync.knownFingerprints.insert(identity);
                store->saveContinuousSyncState(sync);
                update([&] { syncState_ = std::make_shared<const ContinuousSyncState>(std::move(sync)); });
            };
            const bool dirty = reconcileLinks(*index, working, result, writes);
            index.reset();
            runTime = now();
            // A journal left by an earlier run is folded in even when this
            // run changed nothing.
            if (dirty || replayed) {
                working.mutableState().lastRunAt = runTime;
                saveDocument();
            }
        }
        if (journal)
            journal->flush();
    } catch (...) {
        // No baseline of a failed run survives; the cache gets back what it
        // held unless something else has been put there meanwhile.
        if (fromCache) {
            ReconciliationState restored = std::move(working).restored();
            std::lock_guard guard(mutex_);
            if (!reconciliationState_)
                reconciliationState_ = std::move(restored);
        }
        // The writes the run confirmed are on disk before it reports; a
        // flush that fails is the error reported, as a failed append is.
        if (journal)
            journal->flush();
        throw;
    }

    // Finish: the cache, then the live-sync state with every link's identity.
    // Held in place, as nearly every identity is a hash: a string each would
    // be a whole logbook of allocations.
    std::vector<HashText, LargeAllocator<HashText>> identities;
    std::vector<std::string> longerIdentities;
    identities.reserve(working.size());
    working.forEachHead([&](std::int64_t, const WorkingState::Head& head) {
        if (head.semanticIdentityHash.size() <= HashText::capacity)
            identities.emplace_back(head.semanticIdentityHash);
        else
            longerIdentities.emplace_back(head.semanticIdentityHash);
    });
    // The baselines go back to the document; only without one are they kept.
    ReconciliationSummary summary = working.summary();
    std::optional<ReconciliationState> finished;
    if (!store)
        finished = std::move(working).finished();
    update([&] {
        reconciliationSummary_ = std::move(summary);
        if (store)
            reconciliationState_.reset();
        else
            reconciliationState_ = std::move(finished);
        lastReconciliationAt_ = runTime;
    });
    const std::int64_t syncStationID = settingsCopy().stationID;
    ContinuousSyncState sync =
        store ? store->loadContinuousSyncState(syncStationID) : ContinuousSyncState::fresh(syncStationID);
    sync.knownFingerprints.insert(identities.begin(), identities.end());
    sync.knownFingerprints.insert(longerIdentities.begin(), longerIdentities.end());
    sync.lastReconciliationAt = runTime;
    if (store)
        store->saveContinuousSyncState(sync);
    update([&] { syncState_ = std::make_shared<const ContinuousSyncState>(std::move(sync)); });
    return result;
}

ADIFRecord TolvanAppModel::verifyRumlogReplacement(const QSOEditableSnapshot& expected,
                                                   std::optional<std::int64_t> originalRowID,
                                                   std::int64_t expectedCount, const std::string& bundleIdentifier,
                                                   std::stop_token stop, const RumlogSQLiteReader* logbook) {
    const auto matches = [&expected](const ADIFRecord& record) {
        const std::optional<QSOEditableSnapshot> snapshot = QSOEditableSnapshot::fromADIF(record);
        return snapshot && *snapshot == expected;
    };
    const std::optional<std::string> path = settingsCopy().rumlogLogbookPath;
    if (path && !path->empty() && originalRowID) {
        // One connection for every query of the readback; each query still
        // reads the file as RUMlogNG has left it by then.
        const RumlogSQLiteReader reader = logbook && logbook->fileURL == std::filesystem::path(*path)
                                              ? *logbook
                                              : RumlogSQLiteReader::holdingConnection(*path);
        for (int attempt = 0; attempt < fileReadbackAttempts; ++attempt) {
            if (attempt > 0)
                services_.clock->sleep(fileReadbackPause, stop);
            // A replacement keeps the row count; until it does, RUMlogNG has
            // not finished (or did not delete the old contact). A file
            // RUMlogNG holds locked while it writes the replacement is an
            // attempt that failed, not the end of the readback.
            std::int64_t rows = 0;
            try {
                rows = reader.count();
            } catch (const RumlogSQLiteReaderError& error) {
                if (!error.locked())
                    throw;
                continue;
            }
            if (rows != expectedCount)
                continue;
            // Each query reads the file afresh: a row RUMlogNG added after
            // the count must not pass for the replacement, so the count is
            // read again before a match is taken.
            const auto unchangedCount = [&] {
                try {
                    return reader.count() == expectedCount;
                } catch (const RumlogSQLiteReaderError& error) {
                    if (!error.locked())
                        throw;
                    return false;
                }
            };
            if (std::optional<ADIFRecord> row = reader.record(*originalRowID); row && matches(*row)) {
                if (unchangedCount())
                    return std::move(*row);
                continue;
            }
            std::vector<ADIFRecord> found;
            for (ADIFRecord& record : reader.records(expected))
                if (matches(record))
                    found.push_back(std::move(record));
            if (found.size() == 1 && unchangedCount())
                return std::move(found.front());
        }
        throw RumlogPeerTolvanError::writeVerificationFailed();
    }
    services_.clock->sleep(exportReadbackPause, stop);
    const std::string text = services_.rumlog->exportADIF(bundleIdentifier, exportReadbackSince, exportReadbackTimeout);
    std::vector<ADIFRecord> found;
    for (ADIFRecord& record : ADIFParser().records(text))
        if (matches(record))
            found.push_back(std::move(record));
    if (found.size() != 1)
        throw RumlogPeerTolvanError::writeVerificationFailed();
    return std::move(found.front());
}

} // namespace tolvan
