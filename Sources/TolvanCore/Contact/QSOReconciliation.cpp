/*
 * Keeps, per Wavelog station, the baselines that linked RUMlog and Wavelog contacts last agreed
 * on, reads and writes them as JSON, and decides from the current snapshots what each contact
 * needs. ReconciliationLink and PendingReconciliationChange convert through the JSON tree.
 * ReconciliationState has two writers: toJSON builds a tree, and writeDocument writes the same
 * compact text directly in pieces, placing every object's keys in sorted order by hand and
 * optionally weaving in link texts held by a ReconciliationLinkTexts. reconciliationDecision
 * compares content hashes with a link's stored ones, and compares change sets only when both sides
 * moved.
 */
#include "Contact/QSOReconciliation.hpp"

#include "Platform/Decimal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "Platform/IsoDate.hpp"
#include "Platform/Text.hpp"

namespace tolvan {

namespace {

// Change sets are equal when they name the same fields with canonically
// equal values.
bool sameChanges(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    // The size check comes first so the paired walk below never advances j past b's end; both maps
    // iterate in key order, so equal sets line up entry by entry.
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || !text::canonicallyEqual(i->second, j->second))
            return false;
    return true;
}

} // namespace

// Members initialise in declaration order, so semanticIdentityHash is taken from `local` before it
// is moved into rumlogSnapshot, and both content hashes are computed from the member snapshots
// once they are in place.
ReconciliationLink::ReconciliationLink(std::int64_t wavelogID_, std::optional<std::int64_t> rumlogRowID_,
                                       QSOEditableSnapshot local, QSOEditableSnapshot remote)
    : wavelogID(wavelogID_), rumlogRowID(rumlogRowID_), semanticIdentityHash(local.semanticIdentityHash()),
      rumlogSnapshot(std::move(local)), wavelogSnapshot(std::move(remote)),
      rumlogContentHash(rumlogSnapshot.contentHash()), wavelogContentHash(wavelogSnapshot.contentHash()) {}

ReconciliationLink ReconciliationLink::fromJSON(const json::Json& value, const std::string& path) {
    const json::ObjectReader reader(value, path);
    ReconciliationLink link;
    link.wavelogID = reader.int64("wavelogID");
    link.rumlogRowID = reader.optionalInt64("rumlogRowID");
    link.semanticIdentityHash = reader.string("semanticIdentityHash");
    link.rumlogSnapshot =
        QSOEditableSnapshot::fromJSON(reader.require("rumlogSnapshot"), reader.pathOf("rumlogSnapshot"));
    link.wavelogSnapshot =
        QSOEditableSnapshot::fromJSON(reader.require("wavelogSnapshot"), reader.pathOf("wavelogSnapshot"));
    link.rumlogContentHash = reader.string("rumlogContentHash");
    link.wavelogContentHash = reader.string("wavelogContentHash");
    return link;
}

json::Json ReconciliationLink::toJSON() const {
    json::Json object = json::Json::object();
    object["wavelogID"] = wavelogID;
    // With no row id the member is left out entirely, the same way appendLink writes a link.
    if (rumlogRowID)
        object["rumlogRowID"] = *rumlogRowID;
    object["semanticIdentityHash"] = semanticIdentityHash;
    object["rumlogSnapshot"] = rumlogSnapshot.toJSON();
    object["wavelogSnapshot"] = wavelogSnapshot.toJSON();
    object["rumlogContentHash"] = rumlogContentHash;
    object["wavelogContentHash"] = wavelogContentHash;
    return object;
}

PendingReconciliationChange PendingReconciliationChange::fromJSON(const json::Json& value, const std::string& path) {
    const json::ObjectReader reader(value, path);
    PendingReconciliationChange change;
    // Only the two exact spellings that toJSON writes are accepted; any other text is reported
    // through reader.fail at the "side" member.
    const std::string side = reader.string("side");
    if (side == "wavelog")
        change.side = Side::wavelog;
    else if (side == "rumlog")
        change.side = Side::rumlog;
    else
        reader.fail("side", "Expected \"wavelog\" or \"rumlog\".");
    change.link = ReconciliationLink::fromJSON(reader.require("link"), reader.pathOf("link"));
    return change;
}

json::Json PendingReconciliationChange::toJSON() const {
    json::Json object = json::Json::object();
    object["link"] = link.toJSON();
    object["side"] = side == Side::wavelog ? "wavelog" : "rumlog";
    return object;
}

namespace {

// The Wavelog id of a member name of "links" or "pendingChanges".
std::int64_t decimalID(const json::ObjectReader& object, const std::string& key) {
    // Member names are parsed with decimal::int64Value; a name it does not accept is reported at
    // that member.
    const auto id = decimal::int64Value(key);
    if (!id)
        object.fail(key, "Expected a decimal Wavelog id as the key.");
    return *id;
}

} // namespace

ReconciliationState ReconciliationState::fromJSON(const json::Json& value, const std::string& path) {
    const json::ObjectReader reader(value, path);
    ReconciliationState state;
    state.stationID = reader.int64("stationID");
    const json::ObjectReader links = reader.object("links");
    // The map holds links in numeric id order, which differs from the textual key order that
    // writeDocument must reproduce.
    for (const auto& [key, member] : links.value().items()) {
        const std::int64_t id = decimalID(links, key);
        // "+7" and "7" name the same contact; keeping either would silently
        // drop a baseline.
        if (state.links.contains(id))
            links.fail(key, "The Wavelog id appears more than once.");
        state.links.emplace(id, ReconciliationLink::fromJSON(member, links.pathOf(key)));
    }
    // Unlike stationID and links, which are read unconditionally, lastRunAt, localSnapshotVersion,
    // pendingChanges and journalGeneration may each be absent.
    if (reader.has("lastRunAt"))
        state.lastRunAt = isodate::fromJSON(reader.require("lastRunAt"), reader.pathOf("lastRunAt"));
    state.localSnapshotVersion = reader.optionalInt64("localSnapshotVersion");
    if (reader.has("pendingChanges")) {
        const json::ObjectReader pending = reader.object("pendingChanges");
        for (const auto& [key, member] : pending.value().items()) {
            const std::int64_t id = decimalID(pending, key);
            if (state.pendingChanges.contains(id))
                pending.fail(key, "The Wavelog id appears more than once.");
            state.pendingChanges.emplace(id, PendingReconciliationChange::fromJSON(member, pending.pathOf(key)));
        }
    }
    state.journalGeneration = reader.optionalInt64("journalGeneration");
    return state;
}

namespace {

// A JSON string as json::writeCompact writes it; texts that need escaping
// or hold non-ASCII bytes go through it.
void appendString(std::string& out, std::string_view text) {
    // Printable ASCII without quote, backslash or slash needs no escaping and goes between quotes
    // directly; anything else is left to writeCompact, so the escaping is exactly its own and
    // documentText stays byte-identical to the tree's text.
    if (!text::isPrintableASCIIWithout<'"', '\\', '/'>(text)) {
        out += json::writeCompact(json::Json(std::string(text)));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// `first` belongs to one object level: every key after the first is preceded by a comma, and the
// document and the links object each keep their own flag.
void appendKey(std::string& out, std::string_view name, bool& first) {
    if (!first)
        out += ',';
    first = false;
    appendString(out, name);
    out += ':';
}

// The snapshot's fields in the order of their names, as a JSON object sorts
// them, each with the text before its value and the quote that opens a plain
// one: `,"name":"` (`{"name":"` first).
struct SortedField {
    std::string prefix;
    std::string QSOEditableSnapshot::*member;
};
// Built once, on first use, by sorting pointers to the first 26 entries of
// QSOEditableSnapshot::fields() by name; the first sorted prefix opens the object with '{', and
// every later one starts with ','.
const std::array<SortedField, 26>& fieldsByName() {
    static const auto sorted = [] {
        std::array<const QSOEditableSnapshot::Field*, 26> fields{};
        for (std::size_t i = 0; i < fields.size(); ++i)
            fields[i] = &QSOEditableSnapshot::fields()[i];
        std::sort(fields.begin(), fields.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
        std::array<SortedField, 26> prefixed;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            std::string prefix(i == 0 ? "{" : ",");
            appendString(prefix, fields[i]->name);
            // The prefix ends in the opening quote, so a plain value needs only its text and a
            // closing quote appended.
            prefixed[i] = SortedField{prefix + ":\"", fields[i]->member};
        }
        return prefixed;
    }();
    return sorted;
}

void appendSnapshot(std::string& out, const QSOEditableSnapshot& snapshot) {
    for (const SortedField& field : fieldsByName()) {
        const std::string& value = snapshot.*(field.member);
        if (text::isPrintableASCIIWithout<'"', '\\', '/'>(value)) {
            out += field.prefix;
            out += value;
            out += '"';
        } else {
            // A value that needs escaping takes the prefix without its final quote, because
            // appendString writes its own quotes: `,"x":"` becomes `,"x":` followed by the
            // escaped, quoted text.
            out.append(field.prefix, 0, field.prefix.size() - 1);
            appendString(out, value);
        }
    }
    out += '}';
}

// The keys in sorted order.
void appendLink(std::string& out, const ReconciliationLink& link) {
    out += '{';
    bool first = true;
    appendKey(out, "rumlogContentHash", first);
    appendString(out, link.rumlogContentHash);
    if (link.rumlogRowID) {
        appendKey(out, "rumlogRowID", first);
        out += std::to_string(*link.rumlogRowID);
    }
    appendKey(out, "rumlogSnapshot", first);
    appendSnapshot(out, link.rumlogSnapshot);
    appendKey(out, "semanticIdentityHash", first);
    appendString(out, link.semanticIdentityHash);
    appendKey(out, "wavelogContentHash", first);
    appendString(out, link.wavelogContentHash);
    appendKey(out, "wavelogID", first);
    out += std::to_string(link.wavelogID);
    appendKey(out, "wavelogSnapshot", first);
    appendSnapshot(out, link.wavelogSnapshot);
    out += '}';
}

} // namespace

void ReconciliationState::writeDocument(const std::function<void(std::string_view)>& write,
                                        const ReconciliationLinkTexts* texts) const {
    // The buffer is handed to `write` and cleared whenever it has reached a mebibyte before an
    // entry is started; a single entry can push it past that size, hence the extra room reserved
    // below.
    constexpr std::size_t pieceSize = 1 << 20;
    // Held texts that stand together in their file go out as one stretch
    // of it, not copied into the pieces, once they make this much.
    constexpr std::size_t stretchAtLeast = 1 << 14;
    // A JSON object orders the links by their ids' decimal texts. Each is
    // sorted as two words: its text of at most 20 characters as a nibble a
    // character (0 past its end, then minus and the digits, as their bytes
    // sort), and in the low 48 bits what it is: a link of the state by its
    // place in `own`, or the position of a held text. No string per link.
    struct Ordered {
        std::uint64_t high;
        std::uint64_t low;
        bool operator<(const Ordered& other) const noexcept {
            return high != other.high ? high < other.high : low < other.low;
        }
    };
    // Bit 47 of the reference marks an index into `own`, so held-text positions and own indices
    // must stay below it to be told apart; refMask keeps out the top 16 bits of low, which hold
    // the last four nibbles.
    constexpr std::uint64_t ownLink = std::uint64_t{1} << 47;
    constexpr std::uint64_t refMask = (std::uint64_t{1} << 48) - 1;
    // Example: id 7 gives nibble 9, so high is 0x9000000000000000; id 10 gives nibbles 3 and 2,
    // high 0x3200000000000000, so 10 sorts before 7 as its text does; -5 gives 1 and 7 and sorts
    // before both. An int64's text is at most 20 characters, the length of its minimum value.
    const auto orderedOf = [](std::int64_t id, std::uint64_t ref) {
        char digits[20];
        const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
        std::uint64_t nibbles[20] = {};
        for (const char* c = digits; c != end; ++c)
            nibbles[c - digits] = *c == '-' ? 1 : static_cast<std::uint64_t>(*c - '0') + 2;
        Ordered entry{0, ref};
        for (std::size_t i = 0; i < 16; ++i)
            entry.high = entry.high << 4 | nibbles[i];
        // Nibbles 16 to 19 fill bits 63 down to 48 of low, above the reference, so they are
        // compared before it.
        for (std::size_t i = 16; i < 20; ++i)
            entry.low |= nibbles[i] << (48 + 4 * (19 - i));
        return entry;
    };
    // Rebuilds the key text into the caller's `digits`, stopping at the first zero nibble; the
    // view is used before that buffer is reused.
    const auto keyText = [](const Ordered& entry, char* digits) {
        std::size_t size = 0;
        for (std::size_t i = 0; i < 20; ++i) {
            const std::uint64_t nibble =
                i < 16 ? entry.high >> (60 - 4 * i) & 15 : entry.low >> (48 + 4 * (19 - i)) & 15;
            if (nibble == 0)
                break;
            digits[size++] = nibble == 1 ? '-' : static_cast<char>('0' + (nibble - 2));
        }
        return std::string_view(digits, size);
    };
    // Room made once: a vector that grows copies, into fresh memory.
    std::size_t held = 0;
    if (texts)
        texts->forEachText([&held](std::int64_t, std::size_t) { ++held; });
    // These pointers into `links` stay valid because the map is not touched while writing.
    std::vector<const ReconciliationLink*> own;
    own.reserve(links.size());
    std::vector<Ordered> ordered;
    ordered.reserve(links.size() + held);
    for (const auto& [id, link] : links) {
        ordered.push_back(orderedOf(id, ownLink | own.size()));
        own.push_back(&link);
    }
    if (texts)
        texts->forEachText([&ordered, &orderedOf](std::int64_t id, std::size_t position) {
            ordered.push_back(orderedOf(id, position));
        });
    // Distinct ids have distinct texts, and held texts share no id with the state, so the
    // reference bits never decide the order.
    std::sort(ordered.begin(), ordered.end());
    std::string out;
    out.reserve(pieceSize + 4096);
    out += '{';
    bool first = true;
    // Top-level keys go out in sorted order: journalGeneration, lastRunAt, links,
    // localSnapshotVersion, pendingChanges, stationID, with empty optional ones skipped as in
    // toJSON.
    if (journalGeneration) {
        appendKey(out, "journalGeneration", first);
        out += std::to_string(*journalGeneration);
    }
    if (lastRunAt) {
        appendKey(out, "lastRunAt", first);
        appendString(out, isodate::format(*lastRunAt));
    }
    appendKey(out, "links", first);
    out += '{';
    bool firstLink = true;
    // Where a held text is, or npos for a link of the state.
    const auto heldAt = [&ordered](std::size_t i) {
        const std::uint64_t ref = ordered[i].low & refMask;
        return ref & ownLink ? std::string::npos : static_cast<std::size_t>(ref);
    };
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        if (out.size() >= pieceSize) {
            write(out);
            out.clear();
        }
        char digits[20];
        // The key is written before it is known whether a stretch follows, so a stretch begins at
        // the value of the text at `position`.
        appendKey(out, keyText(ordered[i], digits), firstLink);
        const std::size_t position = heldAt(i);
        if (position == std::string::npos) {
            appendLink(out, *own[(ordered[i].low & refMask) & ~ownLink]);
            continue;
        }
        // The held texts from here that follow each other in their file.
        std::size_t last = i;
        std::size_t stretch = 0;
        // The run grows while the next entries are held texts that follow the previous one in
        // their file; `stretch` sums the lengths follows reports, which include the key between
        // each pair.
        for (std::size_t next = i + 1; next < ordered.size() && heldAt(next) != std::string::npos; ++next) {
            const std::size_t length = texts->follows(heldAt(last), heldAt(next));
            if (length == 0)
                break;
            stretch += length;
            last = next;
        }
        // A stretch needs at least two texts and 16 KiB in total. The buffer is flushed first so
        // the pieces stay in order, and the stretch, with its keys, goes to `write` unchanged;
        // setting i to last lets the loop's increment step past it.
        if (last > i && stretch >= stretchAtLeast) {
            write(out);
            out.clear();
            texts->writeStretch(position, heldAt(last), write);
            i = last;
            continue;
        }
        // A shorter run is copied text by text into the buffer, with each following key written
        // here instead of taken from the file.
        texts->appendText(position, out);
        for (; i < last; ++i) {
            if (out.size() >= pieceSize) {
                write(out);
                out.clear();
            }
            appendKey(out, keyText(ordered[i + 1], digits), firstLink);
            texts->appendText(heldAt(i + 1), out);
        }
    }
    // Closes links; the top-level `first` flag then gives the next key its comma.
    out += '}';
    if (localSnapshotVersion) {
        appendKey(out, "localSnapshotVersion", first);
        out += std::to_string(*localSnapshotVersion);
    }
    if (!pendingChanges.empty()) {
        // Few, and small: through the JSON tree.
        json::Json pending = json::Json::object();
        for (const auto& [id, change] : pendingChanges)
            pending[std::to_string(id)] = change.toJSON();
        appendKey(out, "pendingChanges", first);
        out += json::writeCompact(pending);
    }
    appendKey(out, "stationID", first);
    out += std::to_string(stationID);
    out += '}';
    // The last piece is always written, even when it is the only one.
    write(out);
}

// Without held texts, only the state's own links are written, and the pieces are joined into one
// string.
std::string ReconciliationState::documentText() const {
    std::string text;
    writeDocument([&text](std::string_view piece) { text += piece; });
    return text;
}

// The key order of the text is left to json::Json here; writeDocument places the same members in
// that sorted order by hand.
json::Json ReconciliationState::toJSON() const {
    json::Json object = json::Json::object();
    object["stationID"] = stationID;
    json::Json encodedLinks = json::Json::object();
    for (const auto& [id, link] : links)
        encodedLinks[std::to_string(id)] = link.toJSON();
    object["links"] = std::move(encodedLinks);
    if (lastRunAt)
        object["lastRunAt"] = isodate::format(*lastRunAt);
    if (localSnapshotVersion)
        object["localSnapshotVersion"] = *localSnapshotVersion;
    if (!pendingChanges.empty()) {
        json::Json pending = json::Json::object();
        for (const auto& [id, change] : pendingChanges)
            pending[std::to_string(id)] = change.toJSON();
        object["pendingChanges"] = std::move(pending);
    }
    if (journalGeneration)
        object["journalGeneration"] = *journalGeneration;
    return object;
}

// With L and R the current hashes and l and r the stored ones: L == R with both matching is
// unchanged, otherwise only the baselines move; L != R with both matching (the stored hashes
// differ) is still unchanged; only R moved gives updateRumlog, only L moved gives updateWavelog.
ReconciliationDecision reconciliationDecision(const ReconciliationLink& link,
                                              const QSOEditableSnapshot& local,
                                              const QSOEditableSnapshot& remote) {
    const std::string localHash = local.contentHash();
    const std::string remoteHash = remote.contentHash();
    const bool localUnchanged = localHash == link.rumlogContentHash;
    const bool remoteUnchanged = remoteHash == link.wavelogContentHash;

    if (localHash == remoteHash)
        return localUnchanged && remoteUnchanged ? ReconciliationDecision::unchanged
                                                 : ReconciliationDecision::alignBaselines;
    if (localUnchanged && remoteUnchanged)
        return ReconciliationDecision::unchanged;
    if (localUnchanged)
        return ReconciliationDecision::updateRumlog;
    if (remoteUnchanged)
        return ReconciliationDecision::updateWavelog;

    // Both changed, to different contents: the same edit on both sides needs
    // only new baselines.
    const auto localChanges = local.supportedChanges(link.rumlogSnapshot);
    if (!localChanges.empty() && sameChanges(localChanges, remote.supportedChanges(link.wavelogSnapshot)))
        return ReconciliationDecision::alignBaselines;
    return ReconciliationDecision::conflict;
}

std::vector<WavelogQSO> deduplicatedWavelogQSOs(const std::vector<WavelogQSO>& qsos) {
    // Later elements replace earlier ones in the map, so the last occurrence of an id wins;
    // pointers into `qsos` live only during this call, the copies come out in ascending id order,
    // and empty input gives an empty result.
    std::map<std::int64_t, const WavelogQSO*> latest;
    for (const WavelogQSO& qso : qsos)
        latest.insert_or_assign(qso.id, &qso);
    std::vector<WavelogQSO> result;
    result.reserve(latest.size());
    for (const auto& [id, qso] : latest)
        result.push_back(*qso);
    return result;
}

} // namespace tolvan
