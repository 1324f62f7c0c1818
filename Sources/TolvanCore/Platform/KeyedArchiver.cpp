/*
 * Writes and reads flat NSKeyedArchiver archives as binary property lists through libplist.
 * KeyedArchiver collects keyed values in encoding order, and archivedData lays them out as $null,
 * the root dictionary, the shared texts and dates, then the class dictionaries, before
 * widenedReals widens libplist's 4-byte reals to 8-byte ones. unarchiveRootObject goes the other
 * way: refuseWhatLibplistMisreads first checks the raw trailer, offset table, texts, integers and
 * object graph, and only then does libplist parse the bytes. The root dictionary's values are read
 * back as null, text, date, integer, bool or double, and either direction throws KeyedArchiveError
 * on what it cannot hold.
 */
#include "Platform/KeyedArchiver.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include <plist/plist.h>

namespace tolvan::keyedarchive {

namespace {

// The only $version written and the only one accepted when reading.
constexpr std::uint64_t archiveVersion = 100000;
constexpr std::string_view archiverName = "NSKeyedArchiver";
constexpr std::string_view nullMarker = "$null";

// Frees a whole plist tree. A node is held this way only while it has no parent, since a node
// placed in a dictionary or array is freed with its container.
struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Decodes each multi-byte sequence and refuses stray continuation bytes, cut-off sequences,
// overlong forms, values beyond U+10FFFF and surrogates. Example: C0 80 decodes to 0, below the
// two-byte minimum 0x80, so it is refused.
bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t scalar = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            scalar = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            scalar = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            scalar = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            scalar = (scalar << 6) | (d & 0x3F);
        }
        // Indexed by sequence length, which is 2 to 4 here, so the first two entries are never
        // read.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (scalar < smallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

plist_t newString(const std::string& value) {
    // libplist takes C strings: an embedded NUL would silently cut the text.
    if (value.find('\0') != std::string::npos)
        throw KeyedArchiveError("The archive cannot hold a text with a NUL character.");
    // Both checks throw before any node exists, so a caller has nothing to free when a text is
    // refused.
    if (!isValidUTF8(value))
        throw KeyedArchiveError("The archive cannot hold a text that is not UTF-8.");
    return plist_new_string(value.c_str());
}

plist_t classDictionary(const std::string& className, const std::vector<std::string>& classes) {
    // Owned here until complete: a refused name must not leak the parts.
    PlistPtr dict(plist_new_dict());
    plist_dict_set_item(dict.get(), "$classname", newString(className));
    PlistPtr chain(plist_new_array());
    for (const auto& name : classes)
        plist_array_append_item(chain.get(), newString(name));
    // The chain is handed to the dictionary only after every name passed newString.
    plist_dict_set_item(dict.get(), "$classes", chain.release());
    return dict.release();
}

// count is 1 to 8 bytes, most significant first; bytes 01 02 give 0x0102.
std::uint64_t readBigEndian(const unsigned char* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// Writes the low count bytes of value, most significant first.
void appendBigEndian(std::string& out, std::uint64_t value, std::size_t count) {
    for (std::size_t i = count; i-- > 0;)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Picks one of the offset widths a binary plist allows, 1, 2, 4 or 8 bytes; 300 needs 2.
std::size_t bytesNeeded(std::uint64_t value) {
    if (value <= 0xFF)
        return 1;
    if (value <= 0xFFFF)
        return 2;
    if (value <= 0xFFFFFFFF)
        return 4;
    return 8;
}

[[noreturn]] void malformed(std::string_view what) {
    throw KeyedArchiveError("The keyed archive is not readable: " + std::string(what) + ".");
}

// Copies the C string that libplist allocates and frees it; when libplist gives no text the result
// is empty.
std::string stringValue(plist_t node) {
    char* text = nullptr;
    plist_get_string_val(node, &text);
    if (!text)
        return {};
    std::string value(text);
    std::free(text);
    return value;
}

bool isStringEqual(plist_t node, std::string_view expected) {
    return node && plist_get_node_type(node) == PLIST_STRING && stringValue(node) == expected;
}

// Checks a reference against the size of $objects before libplist indexes it, narrowing to 32 bits
// only after the check.
plist_t objectAt(plist_t objects, std::uint64_t uid) {
    if (uid >= plist_array_get_size(objects))
        malformed("an object reference lies outside \"$objects\"");
    return plist_array_get_item(objects, static_cast<std::uint32_t>(uid));
}

std::uint64_t uidValue(plist_t node, std::string_view what) {
    if (!node || plist_get_node_type(node) != PLIST_UID)
        malformed(std::string(what) + " is not an object reference");
    std::uint64_t uid = 0;
    plist_get_uid_val(node, &uid);
    return uid;
}

// The class name and chain of an object dictionary's "$class".
std::pair<std::string, std::vector<std::string>> classOf(plist_t objects, plist_t object) {
    // Follows $class to its entry, which must be a dictionary with a text $classname and an array
    // of texts $classes.
    plist_t classDict = objectAt(objects, uidValue(plist_dict_get_item(object, "$class"), "\"$class\""));
    if (plist_get_node_type(classDict) != PLIST_DICT)
        malformed("a class entry is not a dictionary");
    plist_t name = plist_dict_get_item(classDict, "$classname");
    plist_t chain = plist_dict_get_item(classDict, "$classes");
    if (!name || plist_get_node_type(name) != PLIST_STRING)
        malformed("a class has no \"$classname\"");
    if (!chain || plist_get_node_type(chain) != PLIST_ARRAY)
        malformed("a class has no \"$classes\"");
    std::vector<std::string> classes;
    for (std::uint32_t i = 0; i < plist_array_get_size(chain); ++i) {
        plist_t item = plist_array_get_item(chain, i);
        if (plist_get_node_type(item) != PLIST_STRING)
            malformed("\"$classes\" holds a value that is not a text");
        classes.push_back(stringValue(item));
    }
    return {stringValue(name), std::move(classes)};
}

// Reference 0 is the $null entry and reads as Null. Any other reference must lead to a plain
// string or to an NSDate dictionary whose NS.time is a real; everything else throws.
Value objectValue(plist_t objects, std::uint64_t uid) {
    if (uid == 0)
        return Null{};
    plist_t object = objectAt(objects, uid);
    switch (plist_get_node_type(object)) {
    case PLIST_STRING:
        return stringValue(object);
    case PLIST_DICT: {
        auto [className, classes] = classOf(objects, object);
        plist_t time = plist_dict_get_item(object, "NS.time");
        if (className != "NSDate" || !time || plist_get_node_type(time) != PLIST_REAL)
            malformed("an object of class \"" + className + "\" is not supported");
        double seconds = 0;
        plist_get_real_val(time, &seconds);
        return Date{seconds};
    }
    default:
        malformed("an object is neither a text nor a date");
    }
}

} // namespace

KeyedArchiver::KeyedArchiver(std::string className, std::vector<std::string> classes)
    : className_(std::move(className)), classes_(std::move(classes)) {}

// A key encoded twice keeps its first position and takes the last value: put a, b, a leaves order
// a, b with the second value for a. archivedData numbers objects by this order.
void KeyedArchiver::put(std::string key, Value value) {
    auto it =
        std::find_if(values_.begin(), values_.end(), [&](const auto& entry) { return entry.first == key; });
    if (it != values_.end())
        it->second = std::move(value);
    else
        values_.emplace_back(std::move(key), std::move(value));
}

void KeyedArchiver::encodeNull(std::string key) {
    put(std::move(key), Null{});
}
void KeyedArchiver::encodeString(std::string key, std::string value) {
    put(std::move(key), std::move(value));
}
void KeyedArchiver::encodeDate(std::string key, Date value) {
    put(std::move(key), value);
}
void KeyedArchiver::encodeInt64(std::string key, std::int64_t value) {
    put(std::move(key), value);
}
void KeyedArchiver::encodeBool(std::string key, bool value) {
    put(std::move(key), value);
}
void KeyedArchiver::encodeDouble(std::string key, double value) {
    put(std::move(key), value);
}

std::string KeyedArchiver::archivedData() const {
    // Object indices: 0 "$null", 1 the root, then the values' objects in
    // encoding order (equal texts shared), then the class dictionaries.
    std::map<std::string, std::uint64_t> stringIndex;
    std::vector<const Value*> children;
    std::vector<std::uint64_t> childIndex(values_.size(), 0);
    std::uint64_t next = 2;
    bool hasDate = false;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const Value& value = values_[i].second;
        if (const auto* text = std::get_if<std::string>(&value)) {
            // Equal texts share one object: with values x, y, x the children are x at 2 and y at
            // 3, and both x keys refer to 2. Dates are never shared.
            auto [it, inserted] = stringIndex.try_emplace(*text, next);
            if (inserted) {
                children.push_back(&value);
                ++next;
            }
            childIndex[i] = it->second;
        } else if (std::holds_alternative<Date>(value)) {
            hasDate = true;
            children.push_back(&value);
            childIndex[i] = next++;
        }
    }
    // The NSDate class entry exists only when a date was encoded, and comes before the root's
    // class; one text and one date give text 2, date 3, NSDate class 4, root class 5.
    const std::uint64_t dateClassIndex = hasDate ? next++ : 0;
    const std::uint64_t rootClassIndex = next++;

    PlistPtr top(plist_new_dict());
    plist_t objects = plist_new_array();
    plist_array_append_item(objects, plist_new_string(nullMarker.data()));

    plist_t root = plist_new_dict();
    plist_array_append_item(objects, root);
    plist_dict_set_item(root, "$class", plist_new_uid(rootClassIndex));
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const auto& [key, value] = values_[i];
        // $class would collide with the root's own class reference. objects, which holds root, is
        // not yet inside top, so it is freed here before the throw.
        if (key == "$class" || key.find('\0') != std::string::npos || !isValidUTF8(key)) {
            plist_free(objects);
            throw KeyedArchiveError("The archive cannot hold the key \"" + key + "\".");
        }
        plist_t node = nullptr;
        // Null becomes reference 0 to $null, and texts and dates become references to their child
        // objects; integers, bools and doubles sit inline in the root dictionary.
        if (std::holds_alternative<Null>(value))
            node = plist_new_uid(0);
        else if (std::holds_alternative<std::string>(value) || std::holds_alternative<Date>(value))
            node = plist_new_uid(childIndex[i]);
        else if (const auto* integer = std::get_if<std::int64_t>(&value))
            // libplist 2.2 has only an unsigned setter; it writes the 8 bytes
            // as they are, which is the signed integer a reader sees.
            node = plist_new_uint(static_cast<std::uint64_t>(*integer));
        else if (const auto* flag = std::get_if<bool>(&value))
            node = plist_new_bool(*flag ? 1 : 0);
        else
            node = plist_new_real(std::get<double>(value));
        plist_dict_set_item(root, key.c_str(), node);
    }

    // newString throws for a text with a NUL or invalid UTF-8; objects is still not owned by top,
    // so it is freed before rethrowing.
    try {
        for (const Value* child : children) {
            if (const auto* text = std::get_if<std::string>(child)) {
                plist_array_append_item(objects, newString(*text));
            } else {
                plist_t date = plist_new_dict();
                plist_dict_set_item(date, "$class", plist_new_uid(dateClassIndex));
                plist_dict_set_item(date, "NS.time",
                                    plist_new_real(std::get<Date>(*child).timeIntervalSinceReferenceDate));
                plist_array_append_item(objects, date);
            }
        }
        if (hasDate)
            plist_array_append_item(objects, classDictionary("NSDate", {"NSDate", "NSObject"}));
        plist_array_append_item(objects, classDictionary(className_, classes_));
    } catch (...) {
        plist_free(objects);
        throw;
    }

    // From here top owns objects, so its deleter frees the whole tree if anything later throws.
    plist_dict_set_item(top.get(), "$version", plist_new_uint(archiveVersion));
    plist_dict_set_item(top.get(), "$archiver", plist_new_string(archiverName.data()));
    plist_t topObject = plist_new_dict();
    plist_dict_set_item(topObject, "root", plist_new_uid(1));
    plist_dict_set_item(top.get(), "$top", topObject);
    plist_dict_set_item(top.get(), "$objects", objects);

    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(top.get(), &bytes, &length);
    // An empty output from plist_to_bin counts as a failure.
    if (!bytes || length == 0)
        throw KeyedArchiveError("The keyed archive could not be written.");
    std::string binary(bytes, length);
    plist_to_bin_free(bytes);
    // Rewrites libplist's output so that any 4-byte real becomes an 8-byte one holding the same
    // value.
    return widenedReals(binary);
}

namespace {

// A binary plist begins with an 8-byte header, "bplist" and two version bytes, and ends in a
// 32-byte trailer.
constexpr std::size_t trailerSize = 32;
constexpr std::size_t headerSize = 8;

struct ObjectTable {
    std::vector<std::uint64_t> offsets; // by object number
    std::uint64_t tableOffset = 0;      // where the objects end
};

// The offset table of a binary plist, every offset checked to lie in the
// object area.
ObjectTable objectTable(std::string_view bplist) {
    if (bplist.size() < headerSize + trailerSize || bplist.substr(0, 6) != "bplist")
        malformed("it is not a binary property list");
    const auto* data = reinterpret_cast<const unsigned char*>(bplist.data());
    // Trailer byte 6 is the offset width, byte 7 the reference width, bytes 8 to 15 the object
    // count, 16 to 23 the top object, 24 to 31 the offset table's start.
    const unsigned char* trailer = data + bplist.size() - trailerSize;
    const std::size_t offsetSize = trailer[6];
    const std::uint64_t objectCount = readBigEndian(trailer + 8, 8);
    ObjectTable table;
    table.tableOffset = readBigEndian(trailer + 24, 8);
    const std::size_t tableLimit = bplist.size() - trailerSize;
    // The count is checked by division so a huge count cannot overflow: 40 bytes between table and
    // trailer with 2-byte offsets allow at most 20 objects.
    if (offsetSize < 1 || offsetSize > 8 || table.tableOffset < headerSize ||
        table.tableOffset > tableLimit || objectCount > (tableLimit - table.tableOffset) / offsetSize)
        malformed("its trailer is inconsistent");
    table.offsets.resize(objectCount);
    for (std::uint64_t i = 0; i < objectCount; ++i) {
        table.offsets[i] = readBigEndian(data + table.tableOffset + i * offsetSize, offsetSize);
        // Each object must start after the header and before the offset table, so reading any
        // object's marker byte later stays in bounds.
        if (table.offsets[i] < headerSize || table.offsets[i] >= table.tableOffset)
            malformed("an object offset lies outside the object area");
    }
    return table;
}

// Far beyond any real archive (a contact nests four levels deep), and shallow
// enough for libplist, which recurses once per level and searches all levels
// above at each.
constexpr std::size_t maximumNesting = 256;

// An object's element count (from its marker, or the integer after it) and
// where its elements start.
std::pair<std::uint64_t, std::uint64_t> sizedContents(const ObjectTable& table, const unsigned char* data,
                                                      std::uint64_t offset) {
    // The marker's low nibble is the count; 0xF means an integer object follows, whose low nibble
    // is its width as a power of two. Bytes AF 11 01 2C give width 2, count 300 and elements from
    // offset + 4.
    std::uint64_t position = offset + 1;
    std::uint64_t count = data[offset] & 0x0F;
    if (count == 0x0F) {
        if (position >= table.tableOffset || (data[position] >> 4) != 0x1)
            malformed("a length is not an integer");
        const std::size_t width = std::size_t{1} << (data[position] & 0x0F);
        // A width nibble above 3 means more than 8 bytes and is refused, as is a length that
        // reaches the offset table.
        if (width > 8 || position + 1 + width > table.tableOffset)
            malformed("a length is cut off");
        count = readBigEndian(data + position + 1, width);
        position += 1 + width;
    }
    return {count, position};
}

// libplist keeps only the low 8 bytes of a 16-byte integer.
void checkInteger(const ObjectTable& table, const unsigned char* data, std::uint64_t offset) {
    // Low nibble 4 means 16 bytes. Such an integer passes only when its high 8 bytes are the sign
    // extension of its low 8: high all ones with low 0xFFFFFFFFFFFFFFF5 is -11 and fits.
    if ((data[offset] & 0x0F) != 4)
        return; // 1 to 8 bytes read as they are; wider ones libplist refuses itself
    // 17 is the marker byte plus 16 data bytes.
    if (table.tableOffset - offset < 17)
        malformed("an integer is cut off");
    const std::uint64_t high = readBigEndian(data + offset + 1, 8);
    const std::uint64_t low = readBigEndian(data + offset + 9, 8);
    const bool negative = (low >> 63) != 0;
    if (high != (negative ? ~std::uint64_t{0} : 0))
        malformed("an integer does not fit in 64 bits");
}

// libplist hands out texts as C strings (and stops the process on one with a
// NUL inside), drops unpaired UTF-16 surrogates and passes an ASCII text's
// bytes on as they are, UTF-8 or not.
void checkText(const ObjectTable& table, const unsigned char* data, std::uint64_t offset) {
    // Marker high nibble 5 is ASCII, one byte per character; 6 is UTF-16 big-endian, two bytes per
    // unit.
    const bool ascii = (data[offset] >> 4) == 0x5;
    const auto [count, position] = sizedContents(table, data, offset);
    const std::uint64_t unit = ascii ? 1 : 2;
    // Divided rather than multiplied so that count * unit cannot overflow.
    if (count > (table.tableOffset - position) / unit)
        malformed("a text runs past the object area");
    const unsigned char* text = data + position;
    if (ascii) {
        for (std::uint64_t i = 0; i < count; ++i) {
            if (text[i] == 0)
                malformed("a text holds a NUL character");
            if (text[i] >= 0x80)
                malformed("an ASCII text holds a byte that is not ASCII");
        }
        return;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto code = static_cast<std::uint16_t>(readBigEndian(text + 2 * i, 2));
        if (code == 0)
            malformed("a text holds a NUL character");
        if (code >= 0xDC00 && code <= 0xDFFF)
            malformed("a text holds an unpaired surrogate");
        // A high surrogate must be followed by a low one, and the pair is skipped together; a high
        // surrogate at the end reads next as 0 and is refused.
        if (code >= 0xD800 && code <= 0xDBFF) {
            const auto next = i + 1 < count ? readBigEndian(text + 2 * (i + 1), 2) : 0;
            if (next < 0xDC00 || next > 0xDFFF)
                malformed("a text holds an unpaired surrogate");
            ++i;
        }
    }
}

// Refuses what libplist would misread or choke on, before it sees the bytes:
// the texts and integers above, and an object graph that nests too deep,
// contains itself, or shares containers so that libplist, which parses a
// shared object once per reference, would build more nodes than the archive
// has bytes (a tree never does: each reference takes at least one byte).
void refuseWhatLibplistMisreads(std::string_view bplist) {
    const ObjectTable table = objectTable(bplist);
    const auto* data = reinterpret_cast<const unsigned char*>(bplist.data());
    const unsigned char* trailer = data + bplist.size() - trailerSize;
    // The reference width comes from trailer byte 7 and the top object's number from bytes 16 to
    // 23.
    const std::size_t referenceSize = trailer[7];
    const std::uint64_t objectCount = table.offsets.size();
    const std::uint64_t topObject = readBigEndian(trailer + 16, 8);
    if (referenceSize < 1 || referenceSize > 8 || topObject >= objectCount)
        malformed("its trailer is inconsistent");

    // The references each container holds: a dictionary its keys, then its values.
    struct References {
        std::uint64_t start = 0;
        std::uint64_t count = 0;
    };
    std::vector<References> references(objectCount);
    // The first pass covers every object, reachable or not: integers and texts are checked, and
    // arrays (A), sets (C) and dictionaries (D) record where their references lie. No other kind
    // holds references.
    for (std::uint64_t object = 0; object < objectCount; ++object) {
        const std::uint64_t offset = table.offsets[object];
        switch (data[offset] >> 4) {
        case 0x1:
            checkInteger(table, data, offset);
            break;
        case 0x5:
        case 0x6:
            checkText(table, data, offset);
            break;
        case 0xA:
        case 0xC:
        case 0xD: {
            const auto [count, position] = sizedContents(table, data, offset);
            // A dictionary of n entries holds n key references then n value references, 2n in all.
            const std::uint64_t perEntry = (data[offset] >> 4) == 0xD ? 2 : 1;
            // Two divisions keep count * referenceSize * perEntry from overflowing.
            if (count > (table.tableOffset - position) / referenceSize / perEntry)
                malformed("a collection runs past the object area");
            references[object] = {position, count * perEntry};
            break;
        }
        default:
            break;
        }
    }

    // Depth first from the top object, without recursion; each object's
    // height and node count once, however often it is referred to.
    enum class Seen : std::uint8_t { no, onPath, done };
    std::vector<Seen> seen(objectCount, Seen::no);
    std::vector<std::uint32_t> height(objectCount, 0);
    std::vector<std::uint64_t> nodes(objectCount, 0);
    // A tree of references can never exceed the archive's byte size in nodes, so more nodes can
    // only come from sharing.
    const std::uint64_t maximumNodes = bplist.size();
    // next indexes the next reference to follow; height and nodes start at 1 for the object itself
    // and grow as children finish.
    struct Frame {
        std::uint64_t object;
        std::uint64_t next = 0;
        std::uint32_t height = 1;
        std::uint64_t nodes = 1;
    };
    std::vector<Frame> path;
    // Refuses a path that already holds maximumNesting objects, and marks the entered object so
    // that a reference back to it is caught as a cycle.
    const auto enter = [&](std::uint64_t object) {
        if (path.size() == maximumNesting)
            malformed("it nests deeper than " + std::to_string(maximumNesting) + " levels");
        seen[object] = Seen::onPath;
        path.push_back({object});
    };
    // Folds a finished child's subtree into its parent, counting a shared child in full at each
    // reference: an array holding the same 10-node dictionary three times counts 1 + 30 = 31
    // nodes.
    const auto addChild = [&](Frame& parent, std::uint32_t childHeight, std::uint64_t childNodes) {
        parent.height = std::max(parent.height, childHeight + 1);
        parent.nodes += childNodes;
        if (parent.height > maximumNesting)
            malformed("it nests deeper than " + std::to_string(maximumNesting) + " levels");
        if (parent.nodes > maximumNodes)
            malformed("it shares collections too often");
    };
    enter(topObject);
    while (!path.empty()) {
        Frame& frame = path.back();
        const References& held = references[frame.object];
        // Follows the next reference; a child already done is folded in from its stored totals
        // without being walked again.
        if (frame.next < held.count) {
            const std::uint64_t child =
                readBigEndian(data + held.start + frame.next * referenceSize, referenceSize);
            ++frame.next;
            if (child >= objectCount)
                malformed("a reference lies outside the object table");
            if (seen[child] == Seen::onPath)
                malformed("an object contains itself");
            if (seen[child] == Seen::no)
                enter(child); // invalidates `frame`
            else
                addChild(frame, height[child], nodes[child]);
            continue;
        }
        // Copied before pop_back destroys the frame that the reference points to; the stored
        // totals then serve every later reference to this object.
        const Frame finished = frame;
        path.pop_back();
        seen[finished.object] = Seen::done;
        height[finished.object] = finished.height;
        nodes[finished.object] = finished.nodes;
        if (!path.empty())
            addChild(path.back(), finished.height, finished.nodes);
    }
}

} // namespace

// Linear search in stored order; returns null when no entry has the key.
const Value* ArchivedObject::find(std::string_view key) const {
    for (const auto& entry : values)
        if (entry.first == key)
            return &entry.second;
    return nullptr;
}

// The upper size limit comes from the 32-bit length that plist_from_bin takes.
ArchivedObject unarchiveRootObject(std::string_view bytes) {
    if (bytes.size() < 8 || bytes.substr(0, 6) != "bplist" ||
        bytes.size() > std::numeric_limits<std::uint32_t>::max())
        malformed("it is not a binary property list");
    // Runs before libplist sees the bytes, so whatever it refuses is never parsed.
    refuseWhatLibplistMisreads(bytes);
    plist_t parsed = nullptr;
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
    if (!parsed)
        malformed("it is not a binary property list");
    PlistPtr top(parsed);
    if (plist_get_node_type(parsed) != PLIST_DICT)
        malformed("its top level is not a dictionary");
    if (!isStringEqual(plist_dict_get_item(parsed, "$archiver"), archiverName))
        malformed("\"$archiver\" is not NSKeyedArchiver");
    plist_t version = plist_dict_get_item(parsed, "$version");
    std::uint64_t versionValue = 0;
    // A $version of any other kind leaves versionValue at 0 and fails the check below.
    if (version && plist_get_node_type(version) == PLIST_UINT)
        plist_get_uint_val(version, &versionValue);
    if (versionValue != archiveVersion)
        malformed("\"$version\" is not 100000");
    plist_t topDict = plist_dict_get_item(parsed, "$top");
    if (!topDict || plist_get_node_type(topDict) != PLIST_DICT)
        malformed("\"$top\" is missing");
    plist_t objects = plist_dict_get_item(parsed, "$objects");
    // At least two objects are needed: $null and the root.
    if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || plist_array_get_size(objects) < 2)
        malformed("\"$objects\" is missing");
    if (!isStringEqual(plist_array_get_item(objects, 0), nullMarker))
        malformed("\"$objects\" does not start with \"$null\"");
    std::uint64_t rootIndex = uidValue(plist_dict_get_item(topDict, "root"), "\"root\"");
    // Reference 0 is $null, which cannot serve as the root.
    if (rootIndex == 0)
        malformed("the root object is nil");
    plist_t root = objectAt(objects, rootIndex);
    if (plist_get_node_type(root) != PLIST_DICT)
        malformed("the root object is not a dictionary");

    ArchivedObject result;
    std::tie(result.className, result.classes) = classOf(objects, root);

    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root, &iter);
    // The iterator is freed through iterGuard on every exit, including a throw from inside the
    // loop.
    std::unique_ptr<void, decltype(&std::free)> iterGuard(iter, &std::free);
    for (;;) {
        char* rawKey = nullptr;
        plist_t node = nullptr;
        plist_dict_next_item(root, iter, &rawKey, &node);
        // A null node marks the end of the dictionary.
        if (!node) {
            std::free(rawKey);
            break;
        }
        std::string key(rawKey ? rawKey : "");
        std::free(rawKey);
        // The class was already read through classOf and is not one of the values.
        if (key == "$class")
            continue;
        switch (plist_get_node_type(node)) {
        case PLIST_UID:
            result.values.emplace_back(key, objectValue(objects, uidValue(node, key)));
            break;
        case PLIST_UINT: {
            std::uint64_t raw = 0;
            plist_get_uint_val(node, &raw);
            // Reinterpreted as signed, the reverse of how archivedData writes a negative integer
            // through the unsigned setter.
            result.values.emplace_back(key, static_cast<std::int64_t>(raw));
            break;
        }
        case PLIST_BOOLEAN: {
            std::uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            result.values.emplace_back(key, flag != 0);
            break;
        }
        case PLIST_REAL: {
            double number = 0;
            plist_get_real_val(node, &number);
            result.values.emplace_back(key, number);
            break;
        }
        default:
            malformed("the value of \"" + key + "\" is of an unsupported kind");
        }
    }
    return result;
}

// Objects are taken as the spans between sorted distinct offsets, the last ending at the offset
// table. A span of marker 0x22 and 4 bytes is a 4-byte real and is rewritten as an 8-byte one;
// every other span is copied unchanged. Widening shifts later objects, so moved maps each old
// start to its new one and the offset table is rebuilt. References are object numbers, not
// offsets, so they need no change.
std::string widenedReals(std::string_view bplist) {
    const ObjectTable table = objectTable(bplist);
    const auto* data = reinterpret_cast<const unsigned char*>(bplist.data());
    const unsigned char* trailer = data + bplist.size() - trailerSize;
    const std::vector<std::uint64_t>& offsets = table.offsets;
    const std::uint64_t tableOffset = table.tableOffset;
    std::vector<std::uint64_t> starts(offsets);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    // The bytes before the first object, the header, are kept as they are.
    std::string out(bplist.substr(0, starts.empty() ? tableOffset : starts.front()));
    std::map<std::uint64_t, std::uint64_t> moved;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::uint64_t begin = starts[k];
        const std::uint64_t end = k + 1 < starts.size() ? starts[k + 1] : tableOffset;
        moved[begin] = out.size();
        // Bytes 22 3F C0 00 00 are 1.5 as a float and are written as 23 3F F8 00 00 00 00 00 00,
        // 1.5 as a double.
        if (data[begin] == 0x22 && end - begin == 5) {
            // A 4-byte real: the same value as an 8-byte one.
            const auto bits32 = static_cast<std::uint32_t>(readBigEndian(data + begin + 1, 4));
            const double value = static_cast<double>(std::bit_cast<float>(bits32));
            out.push_back(static_cast<char>(0x23));
            appendBigEndian(out, std::bit_cast<std::uint64_t>(value), 8);
        } else {
            out.append(bplist.substr(begin, end - begin));
        }
    }

    const std::uint64_t newTableOffset = out.size();
    // The offset width is chosen to fit the new table offset, which can grow beyond the old width.
    const std::size_t newOffsetSize = bytesNeeded(newTableOffset);
    // Written in the old table's order, so every object keeps its number.
    for (std::uint64_t offset : offsets)
        appendBigEndian(out, moved[offset], newOffsetSize);
    // Only the offset width, byte 6, and the table offset, bytes 24 to 31, change; counts,
    // reference width and top object stay as they were.
    std::string newTrailer(reinterpret_cast<const char*>(trailer), trailerSize);
    newTrailer[6] = static_cast<char>(newOffsetSize);
    std::string tableOffsetBytes;
    appendBigEndian(tableOffsetBytes, newTableOffset, 8);
    newTrailer.replace(24, 8, tableOffsetBytes);
    out += newTrailer;
    return out;
}

} // namespace tolvan::keyedarchive
