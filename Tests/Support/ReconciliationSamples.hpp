#pragma once

// Reconciliation values the tests of the document, its reader and its
// journal are built from.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Contact/QSOReconciliation.hpp"

namespace tolvan::testsupport {

inline QSOEditableSnapshot sampleSnapshot(const std::string& call, const std::string& name) {
    QSOEditableSnapshot s;
    s.call = call;
    s.qsoDate = "20240305";
    s.timeOn = "143000";
    s.band = "20m";
    s.mode = "FT8";
    s.frequencyHz = "14074000";
    s.name = name;
    s.power = "100";
    return s;
}

// Station 12 with a link per (Wavelog id, name): RUMlog's side named `name`,
// Wavelog's `name + "!"`, and RUMlog row id * 3 on every link but that of
// `withoutRow`.
inline ReconciliationState sampleState(const std::vector<std::pair<std::int64_t, std::string>>& names,
                                       std::int64_t withoutRow) {
    ReconciliationState state;
    state.stationID = 12;
    state.lastRunAt = std::chrono::sys_days{std::chrono::year(2024) / 3 / 5} + std::chrono::hours(14);
    state.localSnapshotVersion = 4;
    for (const auto& [id, name] : names) {
        const std::string call = "K" + std::to_string(id);
        state.links.emplace(
            id, ReconciliationLink(id, id == withoutRow ? std::nullopt : std::optional<std::int64_t>(id * 3),
                                   sampleSnapshot(call, name), sampleSnapshot(call, name + "!")));
    }
    return state;
}

} // namespace tolvan::testsupport
