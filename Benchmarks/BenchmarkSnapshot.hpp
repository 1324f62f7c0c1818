#pragma once

// The contacts of the benchmarks' made-up logs: the i-th has a call of its
// own, two bands and two modes alternate, names and places repeat.

#include <cstdint>
#include <string>
#include <utility>

#include "Contact/QSOReconciliation.hpp"

namespace benchsupport {

inline tolvan::QSOEditableSnapshot benchmarkSnapshot(std::int64_t i, std::string qsoDate, std::string timeOn) {
    tolvan::QSOEditableSnapshot snapshot;
    snapshot.call = "DL" + std::to_string(i % 10) + "X" + std::to_string(i);
    snapshot.qsoDate = std::move(qsoDate);
    snapshot.timeOn = std::move(timeOn);
    snapshot.band = i % 2 ? "40m" : "20m";
    snapshot.mode = i % 3 ? "FT8" : "CW";
    snapshot.frequencyHz = i % 2 ? "7074000" : "14074000";
    snapshot.rstSent = "-10";
    snapshot.rstReceived = "-12";
    snapshot.gridSquare = "JO62";
    snapshot.name = "Name" + std::to_string(i % 50);
    snapshot.qth = "City" + std::to_string(i % 30);
    snapshot.power = "100";
    return snapshot;
}

} // namespace benchsupport
