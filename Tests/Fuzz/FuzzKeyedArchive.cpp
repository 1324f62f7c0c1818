// Any bytes: the keyed-archive reader either refuses them with its own error
// or gives an object that, archived again, reads back the same.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "Platform/KeyedArchiver.hpp"

namespace {

using namespace tolvan::keyedarchive;

void check(bool condition) {
    if (!condition)
        std::abort();
}

// Values compared bit for bit, so that a NaN equals itself.
bool same(const Value& a, const Value& b) {
    if (a.index() != b.index())
        return false;
    if (const auto* x = std::get_if<double>(&a))
        return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b));
    if (const auto* x = std::get_if<Date>(&a))
        return std::bit_cast<std::uint64_t>(x->timeIntervalSinceReferenceDate) ==
               std::bit_cast<std::uint64_t>(std::get<Date>(b).timeIntervalSinceReferenceDate);
    return a == b;
}

// The later of two equal keys wins, as when archiving.
std::map<std::string, Value> byKey(const ArchivedObject& object) {
    std::map<std::string, Value> values;
    for (const auto& [key, value] : object.values)
        values.insert_or_assign(key, value);
    return values;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ArchivedObject object;
    try {
        object = unarchiveRootObject(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const KeyedArchiveError&) {
        return 0;
    }
    KeyedArchiver coder(object.className, object.classes);
    for (const auto& [key, value] : object.values) {
        if (std::holds_alternative<Null>(value))
            coder.encodeNull(key);
        else if (const auto* text = std::get_if<std::string>(&value))
            coder.encodeString(key, *text);
        else if (const auto* date = std::get_if<Date>(&value))
            coder.encodeDate(key, *date);
        else if (const auto* integer = std::get_if<std::int64_t>(&value))
            coder.encodeInt64(key, *integer);
        else if (const auto* flag = std::get_if<bool>(&value))
            coder.encodeBool(key, *flag);
        else
            coder.encodeDouble(key, std::get<double>(value));
    }
    std::string again;
    try {
        again = coder.archivedData();
    } catch (const KeyedArchiveError&) {
        return 0; // a text the writer refuses (a NUL, not UTF-8, a "$class" key)
    }
    ArchivedObject reread = unarchiveRootObject(again);
    check(reread.className == object.className && reread.classes == object.classes);
    const auto before = byKey(object);
    const auto after = byKey(reread);
    check(before.size() == after.size());
    for (const auto& [key, value] : before) {
        auto it = after.find(key);
        check(it != after.end() && same(value, it->second));
    }
    return 0;
}
