// RUMlog logbook setup and validation: the RUMlog test, the proof that the
// chosen file is the logbook open in RUMlogNG, and the logbook choice.

#include "Model/TolvanAppModel.hpp"

#include "Model/LocalizedNumber.hpp"
#include "Model/LogbookTime.hpp"
#include "Rumlog/RumlogAppleEventError.hpp"
#include "Rumlog/RumlogSQLiteReader.hpp"
#include "State/TolvanFileStore.hpp"

namespace tolvan {
namespace {

// Message shown when no logbook path is set, both as the configuration error and as guidance to
// the user.
const char* const choosePathText = "Choose the .rlog file currently open in RUMlogNG.";

// Throws invalidConfiguration when the path is unset or empty; otherwise it returns a copy of the
// stored path.
std::string requiredLogbookPath(const TolvanSettings& settings) {
    if (!settings.rumlogLogbookPath || settings.rumlogLogbookPath->empty())
        throw WavelogClientError::invalidConfiguration(choosePathText);
    return *settings.rumlogLogbookPath;
}

} // namespace

void TolvanAppModel::testRumlog() {
    // The work runs on a spawned task, and the stop token is not consulted.
    spawn([this](std::stop_token) { perform("Testing RUMlogNG…", [this] { rumlogTestOperation(); }); });
}

// Settings are saved before the path is checked, so a refreshed state persists even when the test
// then throws; any throw stops the sequence before the peer starts or the status changes.
void TolvanAppModel::rumlogTestOperation() {
    refreshRumlogState();
    if (auto store = fileStore())
        store->saveSettings(settingsCopy());
    const std::string path = requiredLogbookPath(settingsCopy());
    const std::int64_t count = RumlogSQLiteReader(path).count();
    // Forcing the check skips the cache, so the test always re-proves the match with RUMlogNG.
    validateOpenLogbook(true);
    // An empty file has no latest contact to match: the proof was that
    // RUMlogNG's logbook exports none either.
    setDetail(count == 0 ? std::string("Event interfaces are available and the selected read-only logbook holds no "
                                       "contacts; the logbook open in RUMlogNG exports none either.")
                         : "Event interfaces are available and the selected read-only logbook contains " +
                               localizedInteger(count) +
                               " contacts. Its latest QSO matches the logbook open in RUMlogNG.");
    startPeerTolvan();
    setStatus("RUMlogNG connected");
}

void TolvanAppModel::validateOpenLogbook(bool force) {
    const std::string path = requiredLogbookPath(settingsCopy());
    // Unforced calls return early when the same path was proven within
    // logbookValidationCacheSeconds; with 30 seconds, a proof at 12:00:00 covers a call at
    // 12:00:20.
    if (!force) {
        std::lock_guard guard(mutex_);
        if (lastValidatedLogbookPath_ == path && lastLogbookValidationAt_ &&
            now() - *lastLogbookValidationAt_ <
                std::chrono::duration_cast<TimePoint::duration>(
                    std::chrono::duration<double>(logbookValidationCacheSeconds)))
            return;
    }
    try {
        const std::optional<ADIFRecord> latest = RumlogSQLiteReader(path).latestRecord();
        // Default start for the export when the file has no latest record or the record gives no
        // snapshot.
        std::string since = "1970-01-01 00:00:00";
        if (latest) {
            if (const auto snapshot = QSOEditableSnapshot::fromADIF(*latest)) {
                const auto instant = logbooktime::parse(logbooktime::fromADIF(snapshot->qsoDate, snapshot->timeOn));
                if (!instant)
                    throw RumlogAppleEventError::logbookMismatch(path);
                // Starts the export ten minutes before the latest QSO: a contact at 12:30:00 asks
                // for everything since 12:20:00.
                since = logbooktime::format(*instant - std::chrono::seconds(600));
            }
        }
        const std::string identifier = settingsCopy().rumlogBundleIdentifier;
        // The export from RUMlogNG is given a 120-second limit.
        const std::string text = services_.rumlog->exportADIF(identifier, since, std::chrono::seconds(120));
        const std::vector<ADIFRecord> records = ADIFParser().records(text);
        const std::optional<std::string> hash = latest ? latest->semanticIdentityHash() : std::nullopt;
        bool valid = false;
        // A latest record whose hash is nullopt is treated like an empty file.
        if (hash) {
            for (const auto& record : records) {
                if (record.semanticIdentityHash() == hash) {
                    valid = true;
                    break;
                }
            }
        } else {
            // Without a record to find, only an export with no records counts as a match.
            valid = records.empty();
        }
        if (!valid)
            throw RumlogAppleEventError::logbookMismatch(path);
        // The time is read before the lock is taken, so the lock is held only for the two
        // assignments.
        const TimePoint validatedAt = now();
        std::lock_guard guard(mutex_);
        lastValidatedLogbookPath_ = path;
        lastLogbookValidationAt_ = validatedAt;
    } catch (...) {
        // A failed proof also drops an earlier success, so a mismatch is
        // never hidden behind the cache.
        std::lock_guard guard(mutex_);
        lastValidatedLogbookPath_.reset();
        lastLogbookValidationAt_.reset();
        throw;
    }
}

void TolvanAppModel::chooseRumlogLogbook() {
    const std::optional<std::filesystem::path> chosen = services_.chooseLogbook();
    if (!chosen)
        return;
    // Clearing the cache forces the next validation to prove the new file.
    update([&] {
        settings_.rumlogLogbookPath = chosen->string();
        lastValidatedLogbookPath_.reset();
        lastLogbookValidationAt_.reset();
    });
    // Saving is posted for later, and its errors are not reported.
    post([this] { saveSettingsIgnoringErrors(); });
}

} // namespace tolvan
