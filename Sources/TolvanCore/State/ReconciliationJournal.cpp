/*
 * Appends one compact JSON object per line to a station's journal file, and replays those lines
 * over a ReconciliationState. Each record method stamps its entry with the state's current
 * generation. Only recordPending flushes at once, so links and settlements reach disk with the
 * next pending entry or with flush(). replay walks the file line by line and skips entries of
 * another generation. It lays the rest over links and pendingChanges in file order, so a later
 * entry for an id wins.
 */
#include "State/ReconciliationJournal.hpp"

#include <string>
#include <string_view>

#include "Platform/Json.hpp"

namespace tolvan {

ReconciliationJournal::ReconciliationJournal(const std::filesystem::path& folder, std::int64_t stationID)
    : file_(folder / ("reconciliation-station-" + std::to_string(stationID) + ".journal")) {}

std::size_t ReconciliationJournal::replay(ReconciliationState& state) {
    if (!files::exists(url()))
        return 0;
    const std::string text = files::readAll(url());
    // A state that never advanced counts as generation 0, the same default the record methods
    // write, so entries of a first run replay.
    const std::int64_t generation = state.journalGeneration.value_or(0);
    std::size_t applied = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            // An append a crash cut short, the last thing written: cut off,
            // so that the next append starts a line of its own.
            file_.truncate(at);
            break;
        }
        const std::string_view line = std::string_view(text).substr(at, end - at);
        json::Json entry;
        try {
            entry = json::parse(line);
        } catch (const json::DecodingError& error) {
            // A line that ends in a newline yet does not parse is not a torn append, so it is
            // reported with the journal's name instead of being cut off.
            throw json::DecodingError("The journal \"" + url().filename().string() + "\" is damaged: " +
                                      error.what());
        }
        at = end + 1;
        const json::ObjectReader reader(entry);
        if (reader.int64("generation") != generation)
            continue;
        const std::int64_t id = reader.int64("wavelogID");
        // A link both sets the baseline and drops any pending change of the id, and an entry with
        // neither key only drops it. For example, pending for 7 and then link for 7 leave links[7]
        // and no pending 7.
        if (reader.has("link")) {
            state.links.insert_or_assign(id, ReconciliationLink::fromJSON(reader.require("link"), "link"));
            state.pendingChanges.erase(id);
        } else if (reader.has("pending")) {
            state.pendingChanges.insert_or_assign(
                id, PendingReconciliationChange::fromJSON(reader.require("pending"), "pending"));
        } else {
            state.pendingChanges.erase(id);
        }
        ++applied;
    }
    return applied;
}

void ReconciliationJournal::append(const json::Json& entry, bool flush) {
    const std::string line = json::writeCompact(entry) + "\n";
    if (flush)
        file_.append(line);
    else
        file_.appendUnflushed(line);
}

void ReconciliationJournal::flush() {
    file_.flush();
}

void ReconciliationJournal::recordLink(const ReconciliationState& state, const ReconciliationLink& link) {
    json::Json entry = json::Json::object();
    entry["generation"] = state.journalGeneration.value_or(0);
    entry["wavelogID"] = link.wavelogID;
    entry["link"] = link.toJSON();
    append(entry, false);
}

void ReconciliationJournal::recordPending(const ReconciliationState& state, std::int64_t wavelogID,
                                          const PendingReconciliationChange& change) {
    json::Json entry = json::Json::object();
    entry["generation"] = state.journalGeneration.value_or(0);
    entry["wavelogID"] = wavelogID;
    entry["pending"] = change.toJSON();
    append(entry, true);
}

void ReconciliationJournal::recordSettled(const ReconciliationState& state, std::int64_t wavelogID) {
    json::Json entry = json::Json::object();
    entry["generation"] = state.journalGeneration.value_or(0);
    entry["wavelogID"] = wavelogID;
    entry["settled"] = true;
    append(entry, false);
}

void ReconciliationJournal::advanceGeneration(ReconciliationState& state) {
    // An unset generation becomes 1. Entries written before this call keep the old number, and
    // replay passes over them once the saved state carries the new one.
    state.journalGeneration = state.journalGeneration.value_or(0) + 1;
}

void ReconciliationJournal::clear() {
    file_.truncate(0);
}

} // namespace tolvan
