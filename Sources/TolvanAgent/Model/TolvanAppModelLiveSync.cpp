// One live-sync cycle: new Wavelog contacts into RUMlog, new RUMlog contacts
// to Wavelog through the ledger, then the cursors.

#include "Model/TolvanAppModel.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

#include "Model/LogbookTime.hpp"
#include "Rumlog/RumlogSQLiteReader.hpp"
#include "State/SyncLedger.hpp"
#include "State/TolvanFileStore.hpp"

namespace tolvan {
namespace {

// These texts are thrown as invalid-configuration errors before any request is made, so a cycle
// that fails on them changes no saved state.
const char* const bootstrapFirstText = "Complete the initial bootstrap before enabling two-way live sync.";
const char* const choosePathText = "Choose the .rlog file currently open in RUMlogNG.";

// What Wavelog says when it took an upload but neither imported nor skipped
// it: sent again it would meet the same answer every cycle.
std::string notImportedMessage(const WavelogImportSummary& summary) {
    std::string message = "Wavelog neither imported nor skipped this contact.";
    // Only the first server message is added; with none, the fixed sentence stands alone.
    if (!summary.messages.empty())
        message += " " + summary.messages.front();
    return message;
}

// "N0CALL 2024-03-05 14:30:00", as the user finds the contact in RUMlog.
std::string contactDescription(const ADIFRecord& record) {
    // A record without CALL still gets a description: it then starts with the space before the
    // date and time.
    const std::string call(record.value("CALL").value_or(""));
    return call + " " +
           logbooktime::fromADIF(record.value("QSO_DATE").value_or(""), record.value("TIME_ON").value_or(""));
}

} // namespace

TolvanAppModel::LiveSyncCounts TolvanAppModel::runContinuousSync(std::stop_token) {
    {
        std::lock_guard guard(mutex_);
        if (!bootstrap_.completed)
            throw WavelogClientError::invalidConfiguration(bootstrapFirstText);
        if (!settings_.rumlogLogbookPath || settings_.rumlogLogbookPath->empty())
            throw WavelogClientError::invalidConfiguration(choosePathText);
    }
    const WavelogClient client = makeWavelogClient();
    validateOpenLogbook(false);
    const TolvanSettings settings = settingsCopy();
    const std::string& bundleIdentifier = settings.rumlogBundleIdentifier;
    // The path is checked again on this copy because the reader opens the copy's path, and the
    // settings may have changed after the lock above was released.
    if (!settings.rumlogLogbookPath || settings.rumlogLogbookPath->empty())
        throw WavelogClientError::invalidConfiguration(choosePathText);
    const std::shared_ptr<TolvanFileStore> store = fileStore();
    const std::shared_ptr<SyncLedger> ledger = this->ledger();
    // Without a file store, saving does nothing and the state of this cycle lives only in the copy
    // published at the end.
    const auto save = [&](const ContinuousSyncState& state) {
        if (store)
            store->saveContinuousSyncState(state);
    };

    ContinuousSyncState sync = store ? store->loadContinuousSyncState(settings.stationID)
                                     : ContinuousSyncState::fresh(settings.stationID);
    // Without an earlier scan nothing is uploaded: the rows present now only set the row cursor,
    // so the first cycle never sends the whole existing logbook.
    const bool uploads = sync.lastRumlogScanAt.has_value();

    // The RUMlog rows this cycle considers.
    const TimePoint scanStartedAt = now();
    const RumlogSQLiteReader reader(*settings.rumlogLogbookPath);
    std::vector<ADIFRecord> rows;
    // A pending page means an earlier cycle stopped between saving it and finishing its import;
    // every row is read so the filter sees whatever RUMlog took of that page.
    if (sync.pendingInboundFingerprints) {
        rows = reader.records();
    } else if (sync.lastRumlogRowID) {
        const std::optional<std::int64_t> largest = reader.maximumRowID();
        // A largest row id below the cursor means rows were removed or the logbook replaced; e.g.
        // cursor 500 with largest 320 reads every row, while largest 800 reads from 500.
        rows = largest && *largest < *sync.lastRumlogRowID ? reader.records()
                                                           : reader.records(*sync.lastRumlogRowID);
    } else if (sync.lastRumlogScanAt && !sync.knownFingerprints.empty()) {
        const std::optional<std::int64_t> largest = reader.maximumRowID();
        // With a scan but no row cursor, only the last incrementalRecoveryRowCount ids are read
        // back from the largest, clamped at 0; a logbook with no rows is read whole.
        rows = largest ? reader.records(std::max<std::int64_t>(0, *largest - incrementalRecoveryRowCount))
                       : reader.records();
    } else {
        rows = reader.records();
    }
    std::optional<std::int64_t> largestRowID;
    std::vector<std::optional<std::string>> rowHashes;
    rowHashes.reserve(rows.size());
    for (const auto& row : rows) {
        if (const auto id = recordRumlogRowID(row); id && (!largestRowID || *id > *largestRowID))
            largestRowID = id;
        // The hash is optional per row; rowHashes stays index-aligned with rows, and the views in
        // the inbound filter point into it, so it must not change while they are used.
        rowHashes.push_back(row.semanticIdentityHash());
    }

    // The links of this station, loaded when the cached ones are another's.
    bool linksCurrent = false;
    {
        std::lock_guard guard(mutex_);
        // Only a summary of this station counts as current; otherwise both the summary and the
        // cached reconciliation state are replaced or cleared.
        linksCurrent = reconciliationSummary_ && reconciliationSummary_->head.stationID == settings.stationID;
    }
    if (!linksCurrent) {
        std::optional<ReconciliationSummary> loaded;
        if (store)
            loaded = store->loadReconciliationSummary(settings.stationID);
        std::lock_guard guard(mutex_);
        reconciliationSummary_ = std::move(loaded);
        reconciliationState_.reset();
    }

    LiveSyncCounts counts;
    const ADIFParser parser;
    // The hashes of the rows read, for the filter; made with the first page.
    std::optional<std::unordered_set<std::string_view>> rumlogFingerprints;
    while (true) {
        const WavelogADIFPage page =
            client.exportADIF(1, settingsCopy().bootstrapPageSize, sync.lastWavelogID);
        if (page.data.exported < 1)
            break;
        // Without a later since id the next request would start over at the
        // first contact, or ask for this same page forever.
        if (!page.data.lastFetchedID ||
            (sync.lastWavelogID && *page.data.lastFetchedID <= *sync.lastWavelogID))
            throw WavelogClientError::invalidResponse();
        // The RUMlog filter is built once, on the first page that has contacts, so a cycle without
        // new Wavelog contacts never builds it.
        if (!rumlogFingerprints) {
            rumlogFingerprints.emplace();
            for (const auto& hash : rowHashes) {
                if (hash)
                    rumlogFingerprints->insert(*hash);
            }
        }
        // A page short of what it reports would move the cursor past the
        // contacts it left out.
        const std::vector<ADIFRecord> records = parser.records(page.data.adif);
        if (static_cast<std::int64_t>(records.size()) < page.data.exported)
            throw WavelogClientError::invalidResponse();
        // The filter needs only the page's known hashes, not a copy of all.
        std::vector<std::string> hashesOfPage;
        FingerprintSet knownOfPage;
        for (const auto& record : records) {
            if (auto hash = record.semanticIdentityHash()) {
                // A contact is left out of the import when live sync knows it or when a row read
                // this cycle holds the same identity.
                if (sync.knownFingerprints.contains(*hash) || rumlogFingerprints->contains(*hash))
                    knownOfPage.insert(*hash);
                hashesOfPage.push_back(std::move(*hash));
            }
        }
        const ADIFFilteredText filtered = parser.removingKnownRecords(page.data.adif, knownOfPage);
        // All of the page's hashes are saved as pending before the import, filtered ones included,
        // so a crash during the import leads to the full reread above.
        sync.pendingInboundFingerprints = SortedStringSet(std::move(hashesOfPage));
        save(sync);
        if (!filtered.records.empty())
            services_.rumlog->importADIF(bundleIdentifier, filtered.adif, std::chrono::seconds(300));
        sync.knownFingerprints.insert(sync.pendingInboundFingerprints->begin(),
                                      sync.pendingInboundFingerprints->end());
        // The count is of exported contacts, including those the filter left out.
        counts.fromWavelog += page.data.exported;
        // The cursor and the known set are saved together with the cleared pending set, so a page
        // is either finished or pending, never half done.
        sync.lastWavelogID = page.data.lastFetchedID;
        sync.pendingInboundFingerprints.reset();
        save(sync);
        if (!page.meta.hasMore)
            break;
    }

    if (uploads) {
        std::optional<std::unordered_set<std::int64_t>> linkedRows;
        std::set<std::string> refusedHashes;
        for (std::size_t index = 0; index < rows.size(); ++index) {
            const ADIFRecord& row = rows[index];
            const std::optional<std::string>& hash = rowHashes[index];
            // Refused hashes are skipped for the rest of the cycle, so a second row with the same
            // identity is not sent after a refusal.
            if (!hash || sync.knownFingerprints.contains(*hash) || refusedHashes.contains(*hash))
                continue;
            // Linked row ids are copied once, under the lock, at the first candidate; the lock is
            // not held during uploads.
            if (!linkedRows) {
                linkedRows.emplace();
                std::lock_guard guard(mutex_);
                if (reconciliationSummary_)
                    linkedRows->insert(reconciliationSummary_->linkedRowIDs.begin(),
                                       reconciliationSummary_->linkedRowIDs.end());
            }
            // A row without a row id cannot match a link and goes on to upload.
            if (const auto rowID = recordRumlogRowID(row); rowID && linkedRows->contains(*rowID))
                continue;

            PendingOperation operation;
            operation.id = Uuid::random();
            operation.direction = SyncDirection::rumlogToWavelog;
            operation.kind = SyncOperationKind::create;
            operation.rumlogID = *hash;
            operation.payloadHash = *hash;
            operation.createdAt = now();
            operation.stationID = settings.stationID;
            ContactLink link;
            link.rumlogID = *hash;
            link.semanticIdentityHash = *hash;
            Uuid operationID = operation.id;
            if (ledger) {
                operationID = ledger->enqueue(operation);
                // An earlier entry of this station that is no longer open was
                // confirmed by Wavelog before a crash lost the rest of its
                // cycle: it is not sent again, only made known.
                if (operationID != operation.id) {
                    const std::vector<PendingOperation> open = ledger->pendingOperations();
                    const bool stillOpen =
                        std::any_of(open.begin(), open.end(),
                                    [&](const PendingOperation& entry) { return entry.id == operationID; });
                    if (!stillOpen) {
                        link.lastSeenInRumlog = link.lastSeenInWavelog = now();
                        ledger->upsert(link);
                        sync.knownFingerprints.insert(*hash);
                        save(sync);
                        continue;
                    }
                }
                // The entry is marked before the upload, so a crash during the request leaves it
                // recorded rather than lost.
                ledger->mark(operationID, DeliveryState::deliveryUnknown, std::nullopt, true);
            }
            // Refused for good: recorded, left out of the known set, and the
            // rows after it still go.
            const auto setAside = [&](const std::string& message) {
                if (ledger)
                    ledger->mark(operationID, DeliveryState::deadLetter, message, false);
                refusedHashes.insert(*hash);
                // Every refusal is counted, but only the first one is described.
                if (counts.refused++ == 0)
                    counts.firstRefusal = contactDescription(row) + ": " + message;
            };
            WavelogImportSummary summary;
            try {
                summary = client.importADIF(row.adifDocument());
            } catch (const WavelogClientError& error) {
                // Any other client error ends the cycle here; the cursors below are not advanced,
                // while the known hashes saved so far stay saved.
                if (!error.isRecordRefusal())
                    throw;
                setAside(error.message().value_or(error.what()));
                continue;
            }
            // An answer that neither imported nor skipped is treated like a refusal, so the row is
            // not sent again each cycle.
            if (summary.imported + summary.skipped < 1) {
                setAside(notImportedMessage(summary));
                continue;
            }
            if (ledger) {
                ledger->mark(operationID, DeliveryState::delivered, std::nullopt, false);
                link.lastSeenInRumlog = link.lastSeenInWavelog = now();
                ledger->upsert(link);
            }
            sync.knownFingerprints.insert(*hash);
            counts.toWavelog += 1;
            save(sync);
        }
    }

    // The scan time is the one taken before the rows were read, not the end of the cycle.
    sync.lastRumlogScanAt = scanStartedAt;
    // The row cursor moves only when a row read carried an id; otherwise the earlier cursor stays.
    if (largestRowID)
        sync.lastRumlogRowID = largestRowID;
    sync.lastSuccessAt = now();
    save(sync);
    auto published = std::make_shared<const ContinuousSyncState>(std::move(sync));
    // The state is published as a new shared const object, so readers holding the previous one
    // keep an unchanged copy.
    update([&] { syncState_ = std::move(published); });
    return counts;
}

} // namespace tolvan
