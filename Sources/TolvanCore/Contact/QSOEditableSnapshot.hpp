#pragma once

// The normalised, comparable view of one contact: 26 editable fields, each one
// text in one canonical form whichever logbook it came from. 22 of them (the
// supported fields) are what the edit reconciliation hashes, compares and
// carries between the logbooks.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Contact/ADIF.hpp"
#include "Platform/Json.hpp"
#include "Platform/Sha256.hpp"
#include "Wavelog/WavelogReplies.hpp"
#include "Wavelog/WavelogRequests.hpp"

namespace tolvan {

struct QSOEditableSnapshot {
    std::string call;
    std::string qsoDate;     // normally "YYYYMMDD"
    std::string timeOn;      // "HHMMSS"
    std::string band;        // lower case
    std::string mode;        // the submode when one is given; upper case
    std::string frequencyHz; // decimal integer, or empty
    std::string receiveBand;
    std::string rstSent;
    std::string rstReceived;
    std::string gridSquare;
    std::string name;
    std::string note; // the comment, or the notes when there is no comment
    std::string qth;
    std::string state;
    std::string county;
    std::string iota;
    std::string qslVia;
    std::string power;
    std::string cqZone;
    std::string ituZone;
    std::string propagationMode;
    std::string satelliteName;
    std::string satelliteMode;
    std::string sotaReference;
    std::string potaReference;
    std::string wwffReference;

    struct Field {
        std::string_view name; // the field's name, also its JSON key and its change-set key
        std::string QSOEditableSnapshot::*member;
        bool supported;
    };
    // The 26 fields in order.
    static const std::array<Field, 26>& fields();

    // From a RUMlog record; absent when it lacks CALL, BAND, a date, a time or
    // a mode.
    static std::optional<QSOEditableSnapshot> fromADIF(const ADIFRecord& adif);
    // From a Wavelog contact; absent when its date-time text cannot be split
    // into a date and a time.
    static std::optional<QSOEditableSnapshot> fromWavelog(const WavelogQSO& wavelog);
    // The same into `into`, whose texts keep their room: true when there is
    // a snapshot, else `into` is unspecified. A whole logbook's snapshots
    // made one after another in one spare the making and freeing of each.
    static bool fromADIF(const ADIFRecord& adif, QSOEditableSnapshot& into);
    static bool fromWavelog(const WavelogQSO& wavelog, QSOEditableSnapshot& into);

    // All 26 keys, each a string. Reading requires all but receiveBand, power,
    // cqZone and ituZone, which read as "" when missing (older documents).
    static QSOEditableSnapshot fromJSON(const json::Json& value, const std::string& path = {});
    json::Json toJSON() const;

    // Every field equal under Unicode canonical equivalence.
    bool operator==(const QSOEditableSnapshot& other) const;

    // The fingerprint of call, date and time, band and mode.
    std::string semanticIdentityHash() const;
    // SHA-256 (lower-case hex) of the 22 supported fields joined by U+001F.
    std::string contentHash() const;
    // The same over the 17 supported fields after the five identity fields.
    std::string nonIdentityContentHash() const;
    // The digests whose hex texts are semanticIdentityHash and contentHash,
    // for a caller that keeps them in place.
    Sha256Digest semanticIdentityDigest() const;
    Sha256Digest contentDigest() const;
    // call, qsoDate followed by timeOn, band, mode.
    std::vector<std::string> identityComponents() const;
    // The number of identity components (0 to 4) that differ.
    int identityDifferenceCount(const QSOEditableSnapshot& from) const;

    // The supported fields whose value differs from `from`, by field name,
    // with this snapshot's value.
    std::map<std::string, std::string> supportedChanges(const QSOEditableSnapshot& from) const;
    // This snapshot with the edit that turned `from` into `to` carried over:
    // each supported field that differs between them takes `to`'s value.
    QSOEditableSnapshot mergingChanges(const QSOEditableSnapshot& from, const QSOEditableSnapshot& to) const;
    // This snapshot with receiveBand, power, cqZone and ituZone taken from `from`.
    QSOEditableSnapshot baseliningNewlySupportedFields(const QSOEditableSnapshot& from) const;

    // The record with this snapshot's fields written into it; every other
    // field of the record (NOTES among them) is kept.
    ADIFRecord applying(const ADIFRecord& to) const;
    // The Wavelog update that turns `changesFrom` into this snapshot.
    WavelogQSOUpdate wavelogUpdate(const QSOEditableSnapshot& changesFrom) const;
    // The update with every supported field set from this snapshot.
    WavelogQSOUpdate wavelogUpdate() const;
};

} // namespace tolvan
