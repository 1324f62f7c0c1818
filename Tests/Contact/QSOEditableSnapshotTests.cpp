/*
 * Specifies QSOEditableSnapshot, a set of normalised text fields for one contact. It is built from
 * an ADIF record or from a WavelogQSO, and each builder returns nullopt when an identity field
 * cannot be formed. A snapshot round-trips through JSON and compares by canonical text, while its
 * hashes take the raw bytes. Only fields marked supported in `fields()` feed `contentHash`,
 * `supportedChanges` and merges; call, date, time, band and mode form the identity. `applying`
 * writes a snapshot back into an ADIF record, and `wavelogUpdate` turns it into a WavelogQSOUpdate
 * carrying the fields that changed.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Contact/ADIF.hpp"
#include "Contact/QSOEditableSnapshot.hpp"
#include "Contact/SemanticQSOIdentity.hpp"
#include "Platform/Json.hpp"
#include "Platform/Sha256.hpp"

namespace tolvan {
namespace {

using Snapshot = QSOEditableSnapshot;

// A minimal record holding every identity field plus FREQ; the tests derive variants of it with
// `with`.
ADIFRecord baseRecord() {
    return ADIFRecord{{"CALL", "dl1abc"}, {"QSO_DATE", "20240105"}, {"TIME_ON", "0930"},
                      {"BAND", "20M"},    {"MODE", "FT8"},          {"FREQ", "14.074"}};
}

// Returns a copy with one field set, or erased when value is nullopt; an empty string is set, not
// erased, so tests can tell an empty field from an absent one.
ADIFRecord with(ADIFRecord record, const std::string& name, std::optional<std::string> value) {
    if (value)
        record.fields.set(name, *value);
    else
        record.fields.erase(name);
    return record;
}

// The same contact as `baseRecord` in the WavelogQSO shape: date and time joined by one blank, and
// frequency already in hertz.
WavelogQSO baseContact() {
    WavelogQSO qso;
    qso.id = 41;
    qso.call = "dl1abc";
    qso.band = "20M";
    qso.mode = "FT8";
    qso.qsoDate = "2024-01-05 09:30:00";
    qso.frequency = "14074000";
    return qso;
}

// Dereferences without a check and relies on `baseRecord` yielding a snapshot, which the first
// test below confirms.
Snapshot sample() {
    return *Snapshot::fromADIF(baseRecord());
}

TEST(QSOEditableSnapshotFromADIF, NeedsEveryIdentityField) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool made;
    };
    // CALL and BAND may be empty but not absent. QSO_DATE, TIME_ON and MODE fail both ways here,
    // because `baseRecord` has no QSO_DATE_OFF, TIME_OFF or SUBMODE to stand in. FREQ may be
    // missing altogether.
    const Case cases[] = {
        {"CALL", std::nullopt, false}, {"CALL", "", true},
        {"BAND", std::nullopt, false}, {"BAND", "", true},
        {"QSO_DATE", "", false},       {"QSO_DATE", std::nullopt, false},
        {"TIME_ON", "", false},        {"TIME_ON", std::nullopt, false},
        {"MODE", "", false},           {"MODE", std::nullopt, false},
        {"FREQ", std::nullopt, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Snapshot::fromADIF(with(baseRecord(), c.name, c.value)).has_value(), c.made)
            << c.name << "=" << c.value.value_or("(absent)");

    // The alternatives stand in for an empty date, time or mode.
    auto record = with(with(with(baseRecord(), "QSO_DATE", ""), "TIME_ON", ""), "MODE", "");
    // TIME_OFF 1015 becomes 101500, padded like TIME_ON, and SUBMODE supplies the mode.
    record = with(with(with(record, "QSO_DATE_OFF", "20240106"), "TIME_OFF", "1015"), "SUBMODE", "FT4");
    const auto snapshot = Snapshot::fromADIF(record);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->qsoDate, "20240106");
    EXPECT_EQ(snapshot->timeOn, "101500");
    EXPECT_EQ(snapshot->mode, "FT4");

    const auto empty = *Snapshot::fromADIF(with(with(baseRecord(), "CALL", ""), "BAND", ""));
    EXPECT_EQ(empty.call, "");
    EXPECT_EQ(empty.band, "");
}

TEST(QSOEditableSnapshotFromADIF, NormalisesEveryField) {
    // Each field exercises one normalisation: blanks trimmed, calls, grids, states and references
    // uppercased, bands lowercased, SUBMODE preferred over MODE, and the app-specific row id
    // dropped from the snapshot.
    const ADIFRecord record{{"CALL", " dl1abc/p "},
                            {"QSO_DATE", "2024-01-05"},
                            {"QSO_DATE_OFF", "202401061"},
                            {"TIME_ON", "0930"},
                            {"TIME_OFF", "10:15:30:99"},
                            {"BAND", " 20M"},
                            {"MODE", "MFSK"},
                            {"SUBMODE", " ft4 "},
                            {"FREQ", "14,0745"},
                            {"BAND_RX", "70CM "},
                            {"RST_SENT", " -10 "},
                            {"RST_RCVD", "+05"},
                            {"GRIDSQUARE", "jn58td"},
                            {"NAME", " J\xC3\xBCrgen\t"},
                            {"COMMENT", "  "},
                            {"NOTES", "hello"},
                            {"QTH", " Wien "},
                            {"STATE", "wi"},
                            {"CNTY", " Innere Stadt"},
                            {"IOTA", "eu-005"},
                            {"QSL_VIA", " bureau "},
                            {"TX_PWR", " 100 "},
                            {"CQZ", "15 "},
                            {"ITUZ", " 28"},
                            {"PROP_MODE", "sat"},
                            {"SAT_NAME", "qo-100"},
                            {"SAT_MODE", "s/x"},
                            {"SOTA_REF", "oe/wi-001"},
                            {"POTA_REF", "at-0001"},
                            {"WWFF_REF", "oeff-0001"},
                            {"APP_RUMLOG_ROWID", "12"}};
    const auto snapshot = Snapshot::fromADIF(record);
    ASSERT_TRUE(snapshot.has_value());
    Snapshot expected;
    expected.call = "DL1ABC/P";
    // QSO_DATE_OFF and TIME_OFF win over the on-fields when present: 202401061 keeps its first
    // eight digits, 20240106, and 10:15:30:99 keeps the first six, 101530.
    expected.qsoDate = "20240106";
    expected.timeOn = "101530";
    expected.band = "20m";
    expected.mode = "FT4";
    // FREQ 14,0745 reads the comma as a decimal point: 14.0745 MHz is 14 074 500 Hz.
    expected.frequencyHz = "14074500";
    expected.receiveBand = "70cm";
    expected.rstSent = "-10";
    expected.rstReceived = "+05";
    expected.gridSquare = "JN58TD";
    expected.name = "J\xC3\xBCrgen";
    expected.note = ""; // a comment of blanks wins over the notes
    expected.qth = "Wien";
    expected.state = "WI";
    expected.county = "Innere Stadt";
    expected.iota = "EU-005";
    expected.qslVia = "bureau";
    expected.power = "100";
    expected.cqZone = "15";
    expected.ituZone = "28";
    expected.propagationMode = "SAT";
    expected.satelliteName = "QO-100";
    expected.satelliteMode = "S/X";
    expected.sotaReference = "OE/WI-001";
    expected.potaReference = "AT-0001";
    expected.wwffReference = "OEFF-0001";
    // Comparing the JSON forms checks every field, including those the expected snapshot leaves
    // empty.
    EXPECT_EQ(snapshot->toJSON(), expected.toJSON());

    // Only an absent COMMENT lets NOTES through.
    EXPECT_EQ(Snapshot::fromADIF(with(record, "COMMENT", std::nullopt))->note, "hello");
    // A name keeps its case as given, while a call is uppercased beyond ASCII too.
    EXPECT_EQ(Snapshot::fromADIF(with(baseRecord(), "NAME", "m\xC3\xBCller"))->name, "m\xC3\xBCller");
    EXPECT_EQ(Snapshot::fromADIF(with(baseRecord(), "CALL",
                                      "\xC3\xA9"
                                      "a1"))
                  ->call,
              "\xC3\x89"
              "A1");
}

TEST(QSOEditableSnapshotFromADIF, DatesAndTimesKeepOnlyDigits) {
    // Only digit characters survive, cut to eight: dashes vanish, 202401051 loses its ninth digit,
    // and x leaves an empty date. That snapshot is still made, since only an empty QSO_DATE field
    // fails.
    const std::pair<const char*, const char*> dates[] = {{"20240105", "20240105"},
                                                         {"2024-01-05", "20240105"},
                                                         {"202401051", "20240105"},
                                                         {"x", ""},
                                                         // Arabic-Indic digits are numeric characters too.
                                                         {"\xD9\xA2\xD9\xA0"
                                                          "240105",
                                                          "\xD9\xA2\xD9\xA0"
                                                          "240105"}};
    for (const auto& [date, expected] : dates)
        EXPECT_EQ(Snapshot::fromADIF(with(baseRecord(), "QSO_DATE", date))->qsoDate, expected) << date;

    // Times keep digit characters, are cut to six and right-padded with zeros: 0930 gives 093000,
    // 12 gives 120000, 1234567 drops its seventh digit, and ab, with no digits, becomes 000000.
    const std::pair<const char*, const char*> times[] = {{"0930", "093000"},
                                                         {"12:34:56", "123456"},
                                                         {"12", "120000"},
                                                         {"ab", "000000"},
                                                         {"1234567", "123456"},
                                                         {"\xD9\xA1"
                                                          "2",
                                                          "\xD9\xA1"
                                                          "20000"}};
    for (const auto& [time, expected] : times)
        EXPECT_EQ(Snapshot::fromADIF(with(baseRecord(), "TIME_ON", time))->timeOn, expected) << time;
}

TEST(QSOEditableSnapshot, FrequencyInWholeHertz) {
    // ADIF FREQ is in MHz and becomes whole hertz, rounded: 0.0000025 MHz is 2.5 Hz, giving 3.
    // Exponents, a sign and a decimal comma are read. Blanks, units, inf, nan and values too large
    // leave the field empty without failing the snapshot; 9223372036854.775808 MHz is 2^63 Hz.
    const std::pair<const char*, const char*> adif[] = {{"14.074", "14074000"},
                                                        {"14,074", "14074000"},
                                                        {"14", "14000000"},
                                                        {"-7.0745", "-7074500"},
                                                        {"0.0000025", "3"},
                                                        {"1.4074e1", "14074000"},
                                                        {" 14.074", ""},
                                                        {"14.074 ", ""},
                                                        {"14.074 MHz", ""},
                                                        {"", ""},
                                                        {"inf", ""},
                                                        {"nan", ""},
                                                        {"1e300", ""},
                                                        {"9223372036854.775808", ""}};
    for (const auto& [freq, hertz] : adif)
        EXPECT_EQ(Snapshot::fromADIF(with(baseRecord(), "FREQ", freq))->frequencyHz, hertz) << freq;

    // A WavelogQSO frequency is already in hertz, and halves round away from zero: 14074000.5
    // gives 14074001, -14074000.5 gives -14074001. 9223372036854774784, which is 2^63 - 1024, is
    // kept, while 9223372036854775807 is refused.
    const std::pair<const char*, const char*> wavelog[] = {{"14074000", "14074000"},
                                                           {"14074000.4", "14074000"},
                                                           {"14074000.5", "14074001"},
                                                           {"-14074000.5", "-14074001"},
                                                           {"14074000,5", "14074001"},
                                                           {"14.074 MHz", ""},
                                                           {"", ""},
                                                           {"9223372036854774784", "9223372036854774784"},
                                                           {"9223372036854775807", ""},
                                                           {"1e19", ""}};
    for (const auto& [freq, hertz] : wavelog) {
        auto qso = baseContact();
        qso.frequency = freq;
        EXPECT_EQ(Snapshot::fromWavelog(qso)->frequencyHz, hertz) << freq;
    }
    auto qso = baseContact();
    // An absent frequency, like an unreadable one, gives a snapshot with an empty frequencyHz
    // rather than no snapshot.
    qso.frequency.reset();
    EXPECT_EQ(Snapshot::fromWavelog(qso)->frequencyHz, "");
}

TEST(QSOEditableSnapshotFromWavelog, SplitsTheDateTimeOnce) {
    struct Case {
        const char* dateTime;
        std::optional<std::pair<std::string, std::string>> expected; // date, time
    };
    // Leading blanks are skipped and the text splits at the next blank. Only dashes leave the
    // date, so slashes and other characters stay, while the time is normalised like TIME_ON. With
    // no blank, or nothing after it, no snapshot is made.
    const Case cases[] = {
        {"2024-01-05 09:30:15", std::pair{"20240105", "093015"}},
        {"2024/01/05 09:30", std::pair{"2024/01/05", "093000"}},
        {"  2024-01-05 09:30:15", std::pair{"20240105", "093015"}},
        {"2024-01-05  09:30", std::pair{"20240105", "093000"}}, // further blanks belong to the time
        {"2024-01-05 ", std::nullopt},
        {"2024-01-05", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"2024-01-05T09:30:15", std::nullopt},
        // Beyond ASCII, a blank that carries a combining mark is none; a
        // dash goes all the same.
        {"2024-01-05 \u0301x 09:30", std::pair{"20240105 \u0301x", "093000"}},
        {"2024-\u030101-05 09:30", std::pair{"2024\u03010105", "093000"}},
        {"\u00e92024-01-05 09:30", std::pair{"\u00e920240105", "093000"}},
    };
    for (const Case& c : cases) {
        auto qso = baseContact();
        qso.qsoDate = c.dateTime;
        const auto snapshot = Snapshot::fromWavelog(qso);
        ASSERT_EQ(snapshot.has_value(), c.expected.has_value()) << c.dateTime;
        if (snapshot) {
            EXPECT_EQ(snapshot->qsoDate, c.expected->first) << c.dateTime;
            EXPECT_EQ(snapshot->timeOn, c.expected->second) << c.dateTime;
        }
    }
}

TEST(QSOEditableSnapshotFromWavelog, AgreesWithTheSameContactFromADIF) {
    const ADIFRecord record{
        {"CALL", "dl1abc"},   {"QSO_DATE", "20240105"}, {"TIME_ON", "093015"}, {"BAND", "2M"},
        {"MODE", "SSB"},      {"FREQ", "144.3"},        {"BAND_RX", "70CM"},   {"RST_SENT", "59"},
        {"RST_RCVD", "57 "},  {"GRIDSQUARE", "jn58"},   {"NAME", "Al"},        {"NOTES", "via notes"},
        {"QTH", "Graz"},      {"STATE", "st"},          {"CNTY", "Graz"},      {"IOTA", "eu-001"},
        {"QSL_VIA", "LoTW"},  {"TX_PWR", "50"},         {"CQZ", "15"},         {"ITUZ", "28"},
        {"PROP_MODE", "tr"},  {"SAT_NAME", "ao-7"},     {"SAT_MODE", "u/v"},   {"SOTA_REF", "oe/st-1"},
        {"POTA_REF", "at-1"}, {"WWFF_REF", "oeff-1"}};
    // The same contact as the record: 144300000 Hz is 144.3 MHz, and casing and blanks differ only
    // where normalisation evens them out.
    WavelogQSO qso;
    qso.id = 1;
    qso.call = " dl1abc";
    qso.band = "2m";
    qso.mode = "ssb";
    qso.submode = "";
    qso.qsoDate = "2024-01-05 09:30:15";
    qso.frequency = "144300000";
    qso.receiveFrequency = "432000000"; // not part of the snapshot
    qso.receiveBand = "70cm";
    qso.rstSent = "59";
    qso.rstReceived = "57";
    qso.gridSquare = "JN58";
    qso.name = "Al";
    qso.comment = "";
    qso.notes = "via notes";
    qso.qth = "Graz";
    qso.state = "ST";
    qso.county = "Graz";
    qso.iota = "EU-001";
    qso.qslVia = "LoTW";
    qso.power = "50";
    qso.cqZone = "15";
    qso.ituZone = "28";
    qso.propagationMode = "TR";
    qso.satelliteName = "AO-7";
    qso.satelliteMode = "U/V";
    qso.sotaReference = "OE/ST-1";
    qso.potaReference = "AT-1";
    qso.wwffReference = "OEFF-1";
    const auto fromADIF = Snapshot::fromADIF(record);
    const auto fromWavelog = Snapshot::fromWavelog(qso);
    ASSERT_TRUE(fromADIF && fromWavelog);
    EXPECT_EQ(fromWavelog->toJSON(), fromADIF->toJSON());
    // The empty submode falls back to the mode. Unlike a present ADIF COMMENT, the empty comment
    // does not hide the notes.
    EXPECT_EQ(fromWavelog->mode, "SSB");
    EXPECT_EQ(fromWavelog->note, "via notes");
}

// Made one after another into one snapshot, each is what it is made alone.
TEST(QSOEditableSnapshot, MadeIntoOneKeepNothingOfTheLast) {
    // The sequence alternates rich and bare records, with a failing one (no CALL) in between, so
    // any field left over from an earlier fill would show up as a JSON difference.
    const ADIFRecord full{{"CALL", "dl1abc"},  {"QSO_DATE", "20240105"}, {"TIME_ON", "093015"},
                          {"BAND", "2M"},      {"MODE", "SSB"},          {"FREQ", "144.3"},
                          {"BAND_RX", "70CM"}, {"RST_SENT", "59"},       {"NAME", "a name longer than a short text"},
                          {"NOTES", "notes"},  {"TX_PWR", "50"},         {"SOTA_REF", "oe/st-1"}};
    const std::vector<ADIFRecord> records{full, with(baseRecord(), "FREQ", std::nullopt),
                                          with(baseRecord(), "CALL", std::nullopt), full,
                                          with(full, "NAME", std::nullopt)};
    Snapshot into;
    for (const ADIFRecord& record : records) {
        const auto alone = Snapshot::fromADIF(record);
        // The overload writing into an existing snapshot returns true exactly when the standalone
        // call yields a value; after a failure, into's contents are not compared.
        EXPECT_EQ(Snapshot::fromADIF(record, into), alone.has_value());
        if (alone) {
            EXPECT_EQ(into.toJSON(), alone->toJSON());
        }
    }

    WavelogQSO full_ = baseContact();
    full_.name = "a name longer than a short text";
    full_.comment = "a comment";
    full_.cqZone = "14";
    WavelogQSO bare = baseContact();
    bare.frequency.reset();
    WavelogQSO unsplit = baseContact();
    unsplit.qsoDate = "2024-01-05";
    // unsplit has no time part and fails between two full contacts; the final plain contact checks
    // that name, comment and cqZone are cleared again.
    for (const WavelogQSO& qso : {full_, bare, unsplit, full_, baseContact()}) {
        const auto alone = Snapshot::fromWavelog(qso);
        EXPECT_EQ(Snapshot::fromWavelog(qso, into), alone.has_value());
        if (alone) {
            EXPECT_EQ(into.toJSON(), alone->toJSON());
        }
    }
}

TEST(QSOEditableSnapshotJSON, WritesAllFieldsAndToleratesTheFourNewerOnes) {
    auto snapshot = sample();
    snapshot.receiveBand = "70cm";
    snapshot.power = "100";
    snapshot.cqZone = "15";
    snapshot.ituZone = "28";
    snapshot.wwffReference = "OEFF-1";
    // `toJSON` writes one key per entry of `fields()`, and reparsing the compact text gives an
    // equal snapshot.
    const json::Json encoded = snapshot.toJSON();
    EXPECT_EQ(encoded.size(), Snapshot::fields().size());
    EXPECT_EQ(encoded.at("wwffReference"), "OEFF-1");
    EXPECT_EQ(Snapshot::fromJSON(json::parse(json::writeCompact(encoded))), snapshot);

    for (const auto& field : Snapshot::fields()) {
        json::Json older = encoded;
        older.erase(std::string(field.name));
        // `fromJSON` requires every key except these four, which default to empty. It ignores
        // unknown keys and rejects any value that is not a string.
        const bool tolerated = field.name == "receiveBand" || field.name == "power" ||
                               field.name == "cqZone" || field.name == "ituZone";
        if (tolerated)
            EXPECT_EQ(Snapshot::fromJSON(older).*field.member, "") << field.name;
        else
            EXPECT_THROW(Snapshot::fromJSON(older), json::DecodingError) << field.name;
    }
    json::Json extra = encoded;
    extra["futureField"] = 3;
    EXPECT_EQ(Snapshot::fromJSON(extra), snapshot);
    json::Json wrongType = encoded;
    wrongType["qth"] = 5;
    EXPECT_THROW(Snapshot::fromJSON(wrongType), json::DecodingError);
}

TEST(QSOEditableSnapshot, EqualityIsCanonicalButHashesTakeTheBytes) {
    auto composed = sample();
    composed.name = "Jos\xC3\xA9";
    auto decomposed = sample();
    decomposed.name = "Jose\xCC\x81";
    // == and `supportedChanges` treat these two byte spellings of the name as the same text, yet
    // `contentHash` takes the bytes as stored, so the hashes differ.
    EXPECT_EQ(composed, decomposed);
    EXPECT_TRUE(composed.supportedChanges(decomposed).empty());
    EXPECT_NE(composed.contentHash(), decomposed.contentHash());

    decomposed.name = "Jose";
    EXPECT_NE(composed, decomposed);

    // Ill-formed bytes are equal only to the same bytes, as their hashes are.
    composed.name = "\xFF";
    decomposed.name = "\xFE";
    EXPECT_NE(composed, decomposed);
    // `supportedChanges` maps each differing supported field to this snapshot's value, here
    // composed's byte.
    EXPECT_EQ(composed.supportedChanges(decomposed), (std::map<std::string, std::string>{{"name", "\xFF"}}));
}

TEST(QSOEditableSnapshotHashes, CoverExactlyTheSupportedFields) {
    const auto base = sample();
    // The stored form: the 22 supported fields joined by U+001F.
    std::string joined;
    bool first = true;
    for (const auto& field : Snapshot::fields()) {
        if (!field.supported)
            continue;
        if (!first)
            joined += '\x1F';
        joined += base.*field.member;
        first = false;
    }
    // `contentHash` is the lowercase hex SHA-256 of that joined text, hence 64 characters from
    // 0-9a-f.
    EXPECT_EQ(base.contentHash(), sha256Hex(joined));
    EXPECT_EQ(base.contentHash().size(), 64u);
    EXPECT_EQ(base.contentHash().find_first_not_of("0123456789abcdef"), std::string::npos);

    // Appending X to one field at a time: `contentHash` changes only for supported fields, and
    // `nonIdentityContentHash` only for supported fields outside the five identity ones.
    // `supportedChanges` then lists exactly that field.
    for (const auto& field : Snapshot::fields()) {
        auto changed = base;
        changed.*field.member += "X";
        const bool identity = field.name == "call" || field.name == "qsoDate" || field.name == "timeOn" ||
                              field.name == "band" || field.name == "mode";
        EXPECT_EQ(changed.contentHash() != base.contentHash(), field.supported) << field.name;
        EXPECT_EQ(changed.nonIdentityContentHash() != base.nonIdentityContentHash(),
                  field.supported && !identity)
            << field.name;
        EXPECT_EQ(changed.supportedChanges(base).size(), field.supported ? 1u : 0u) << field.name;
    }
    // `semanticIdentityHash` takes call, date joined to time, band, mode and frequencyHz, so
    // frequency counts here although it is not an identity component.
    EXPECT_EQ(base.semanticIdentityHash(), SemanticQSOIdentity(base.call, base.qsoDate + base.timeOn,
                                                               base.band, base.mode, base.frequencyHz)
                                               .sha256());
}

TEST(QSOEditableSnapshotHashes, IdentityDifferenceCountsDateAndTimeAsOne) {
    const auto base = sample();
    auto timeOnly = base;
    timeOnly.timeOn = "101500";
    auto dateAndTime = timeOnly;
    dateAndTime.qsoDate = "20240106";
    auto all = dateAndTime;
    all.call = "K1A";
    all.band = "40m";
    all.mode = "CW";
    auto nonIdentity = base;
    nonIdentity.name = "Al";
    nonIdentity.frequencyHz = "7030000";
    EXPECT_EQ(base.identityDifferenceCount(base), 0);
    // Date and time count as one component, so changing both is still 1 and changing everything
    // gives 4; name and frequency count for nothing.
    EXPECT_EQ(timeOnly.identityDifferenceCount(base), 1);
    EXPECT_EQ(dateAndTime.identityDifferenceCount(base), 1);
    EXPECT_EQ(all.identityDifferenceCount(base), 4);
    EXPECT_EQ(nonIdentity.identityDifferenceCount(base), 0);
    // The four components are call, date joined to time, band and mode, as normalised from
    // `baseRecord`: TIME_ON 0930 became 093000.
    EXPECT_EQ(base.identityComponents(),
              (std::vector<std::string>{"DL1ABC", "20240105093000", "20m", "FT8"}));
}

TEST(QSOEditableSnapshotChanges, NameTheChangedSupportedFields) {
    auto base = sample();
    base.note = "old";
    auto edited = base;
    edited.note = "";
    edited.rstReceived = "-12";
    edited.sotaReference = "OE/WI-001";
    // A cleared note is reported with an empty value; sotaReference changed too but is missing
    // from the map because it is not supported.
    EXPECT_EQ(edited.supportedChanges(base),
              (std::map<std::string, std::string>{{"note", ""}, {"rstReceived", "-12"}}));
    EXPECT_TRUE(base.supportedChanges(base).empty());
}

TEST(QSOEditableSnapshotChanges, MergingCarriesOnlyTheEdit) {
    auto old = sample();
    auto theirs = old; // the other side, with its own differences
    theirs.qth = "Graz";
    theirs.potaReference = "AT-1";

    // `mergingChanges(old, edited)` applies to this snapshot the supported differences between
    // edited and old; with no edit, theirs comes back unchanged, its own qth and potaReference
    // included.
    EXPECT_EQ(theirs.mergingChanges(old, old).toJSON(), theirs.toJSON());

    auto edited = old;
    edited.rstSent = "-05";
    edited.wwffReference = "OEFF-1"; // unsupported: never carried
    const auto merged = theirs.mergingChanges(old, edited);
    auto expected = theirs;
    expected.rstSent = "-05";
    EXPECT_EQ(merged.toJSON(), expected.toJSON());

    auto fresh = sample();
    fresh.receiveBand = "70cm";
    fresh.power = "5";
    fresh.cqZone = "15";
    fresh.ituZone = "28";
    fresh.name = "not taken";
    // `baseliningNewlySupportedFields` copies from fresh only receiveBand, power, cqZone and
    // ituZone, the four `fromJSON` tolerates missing; fresh's different name is not taken.
    const auto baselined = old.baseliningNewlySupportedFields(fresh);
    auto expectedBaseline = old;
    expectedBaseline.receiveBand = "70cm";
    expectedBaseline.power = "5";
    expectedBaseline.cqZone = "15";
    expectedBaseline.ituZone = "28";
    EXPECT_EQ(baselined.toJSON(), expectedBaseline.toJSON());
}

TEST(QSOEditableSnapshotConversions, ApplyingWritesIntoTheRecordAndKeepsTheRest) {
    const ADIFRecord record{{"CALL", "DL1ABC"},       {"QSO_DATE", "20240105"}, {"TIME_ON", "0930"},
                            {"BAND", "20m"},          {"MODE", "MFSK"},         {"SUBMODE", "FT8"},
                            {"FREQ", "14.074"},       {"NOTES", "x"},           {"APP_RUMLOG_ROWID", "12"},
                            {"MY_GRIDSQUARE", "JN58"}};
    auto snapshot = *Snapshot::fromADIF(record);
    snapshot.mode = "FT4";
    snapshot.frequencyHz = "14080000";
    snapshot.note = "tnx";
    // `applying` removes SUBMODE, writes the note to COMMENT while leaving NOTES, mirrors date and
    // time into the off-fields, writes every snapshot field even when empty, and keeps unrelated
    // fields such as APP_RUMLOG_ROWID and MY_GRIDSQUARE.
    const ADIFRecord applied = snapshot.applying(record);
    EXPECT_FALSE(applied["SUBMODE"].has_value());
    EXPECT_EQ(applied["MODE"], "FT4");
    EXPECT_EQ(applied["NOTES"], "x");
    EXPECT_EQ(applied["COMMENT"], "tnx");
    EXPECT_EQ(applied["APP_RUMLOG_ROWID"], "12");
    EXPECT_EQ(applied["MY_GRIDSQUARE"], "JN58");
    // The frequency goes back as MHz with six decimals: 14080000 Hz is 14.080000.
    EXPECT_EQ(applied["FREQ"], "14.080000");
    EXPECT_EQ(applied["QSO_DATE"], "20240105");
    EXPECT_EQ(applied["QSO_DATE_OFF"], "20240105");
    EXPECT_EQ(applied["TIME_ON"], "093000");
    EXPECT_EQ(applied["TIME_OFF"], "093000");
    EXPECT_EQ(applied["WWFF_REF"], ""); // empty values are written, not removed
    EXPECT_EQ(applied["BAND_RX"], "");
    // Reading the written record back gives the snapshot again.
    EXPECT_EQ(Snapshot::fromADIF(applied), snapshot);

    // An empty or unreadable frequencyHz leaves the record's FREQ as it was.
    for (const char* hertz : {"", "abc", "inf", "nan"}) {
        snapshot.frequencyHz = hertz;
        EXPECT_EQ(snapshot.applying(record)["FREQ"], "14.074") << hertz;
    }
    snapshot.frequencyHz = "7000001";
    // Six decimals keep a single hertz: 7000001 Hz is 7.000001.
    EXPECT_EQ(snapshot.applying(record)["FREQ"], "7.000001");
}

TEST(QSOEditableSnapshotConversions, WavelogUpdateSetsTheChangedFields) {
    const auto base = sample();

    auto timeOnly = base;
    timeOnly.timeOn = "101500";
    // Against a base, only changed fields are set, but a changed time also carries the date,
    // dashed back to YYYY-MM-DD.
    WavelogQSOUpdate expected;
    expected.qsoDate = "2024-01-05";
    expected.timeOn = "101500";
    EXPECT_EQ(timeOnly.wavelogUpdate(base), expected);

    auto noFrequency = base;
    noFrequency.frequencyHz = "";
    // An emptied frequency is not sent at all.
    EXPECT_EQ(noFrequency.wavelogUpdate(base), WavelogQSOUpdate{});
    EXPECT_EQ(base.wavelogUpdate(base), WavelogQSOUpdate{});

    auto edited = base;
    edited.frequencyHz = "+7030000";
    edited.note = "";
    edited.power = "5";
    edited.mode = "CW";
    edited.propagationMode = "SAT"; // never carried
    edited.sotaReference = "OE/WI-001";
    // +7030000 is read as a whole hertz value and the note goes out as comment; propagationMode
    // and sotaReference are not sent even though they changed.
    expected = WavelogQSOUpdate{};
    expected.frequency = 7030000;
    expected.comment = "";
    expected.power = "5";
    expected.mode = "CW";
    auto baseWithNote = base;
    baseWithNote.note = "old";
    EXPECT_EQ(edited.wavelogUpdate(baseWithNote), expected);

    // A fraction, an exponent, a value beyond the integer range or a leading blank each leave
    // frequency unset.
    for (const char* hertz : {"7030000.5", "7e6", "99999999999999999999", " 7030000"}) {
        auto odd = base;
        odd.frequencyHz = hertz;
        EXPECT_EQ(odd.wavelogUpdate(base).frequency, std::nullopt) << hertz;
    }

    auto shortDate = base;
    shortDate.qsoDate = "2024";
    // The date is dashed as its first four characters, the next two and the last two, so 2024
    // gives 2024, an empty middle, and 24 again.
    EXPECT_EQ(shortDate.wavelogUpdate(base).qsoDate, "2024--24");

    // The date is cut by characters, CR LF being one, in ASCII as in any text.
    for (const auto& [date, dashed] : std::vector<std::pair<std::string, std::string>>{
             {"2024\r\n013", "2024-\r\n0-13"}, {"2024\r\n01\xC3\xA9", "2024-\r\n0-1\xC3\xA9"}}) {
        auto odd = base;
        odd.qsoDate = date;
        EXPECT_EQ(odd.wavelogUpdate(base).qsoDate, dashed);
    }

    // Without a base, every carried field is set, 22 JSON keys in all. The note is sent as
    // comment, while notes, propagationMode and wwffReference stay unset.
    const WavelogQSOUpdate full = base.wavelogUpdate();
    EXPECT_EQ(full.call, "DL1ABC");
    EXPECT_EQ(full.qsoDate, "2024-01-05");
    EXPECT_EQ(full.timeOn, "093000");
    EXPECT_EQ(full.frequency, 14074000);
    EXPECT_EQ(full.comment, "");
    EXPECT_EQ(full.notes, std::nullopt);
    EXPECT_EQ(full.propagationMode, std::nullopt);
    EXPECT_EQ(full.wwffReference, std::nullopt);
    EXPECT_EQ(full.toJSON().size(), 22u);
}

} // namespace
} // namespace tolvan
