/*
 * Implements the declared text rules on top of ICU: case mapping, trimming, white-space splitting,
 * numeric extraction and canonical comparison, each trying a byte-level ASCII path before decoding
 * anything. The anonymous helpers decode single scalars in place, hold one process-wide
 * root-locale case map, and convert to UTF-16 or NFC with one retry when ICU reports a buffer that
 * is too small. GraphemeWalker is the cluster iterator that the splitting and numeric functions
 * share. It settles steps between two ASCII bytes itself and opens an ICU break iterator over the
 * text only the first time a non-ASCII neighbour needs one. The walker holds only a view, so the
 * text must outlive it.
 */
#include "Platform/Text.hpp"

#include "Platform/Utf8.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace tolvan::text {
namespace {

inline bool isASCIIByte(char c) noexcept {
    return static_cast<unsigned char>(c) < 0x80;
}

// Decodes the scalar starting at `i`; ill-formed bytes give a negative value
// and advance by one byte.
inline UChar32 decodeAt(std::string_view text, std::size_t& i) noexcept {
    UChar32 c;
    // Offsets are cast to int32_t for the ICU macros, so texts are taken to be shorter than 2^31
    // bytes.
    auto length = static_cast<int32_t>(text.size());
    auto index = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), index, length, c);
    i = static_cast<std::size_t>(index);
    return c;
}

// Decodes the scalar that ends at `end` (exclusive); moves `end` to its start.
inline UChar32 decodeBefore(std::string_view text, std::size_t& end) noexcept {
    UChar32 c;
    auto index = static_cast<int32_t>(end);
    // Start bound 0 keeps the backward step from reading before the text; an ill-formed tail gives
    // a negative value, as decodeAt does.
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, index, c);
    end = static_cast<std::size_t>(index);
    return c;
}

// Tab, U+000A to U+000D, U+0085 and the space, line and paragraph separators.
inline bool isTrimmable(UChar32 c) noexcept {
    // Ill-formed bytes decode to a negative value and are never trimmed, so trimmed stops at them
    // on either side.
    if (c < 0) {
        return false;
    }
    if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) {
        return true;
    }
    // Among the remaining ASCII values only the space is trimmable; this test keeps ASCII away
    // from the property lookup.
    if (c < 0x80) {
        return c == 0x20;
    }
    auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

inline bool isASCIIWhiteSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const UCaseMap* rootCaseMap() {
    // Opened once with the empty (root) locale, so mappings never depend on the user's locale. If
    // opening throws, the static stays uninitialised and the next call tries again. The map is
    // never closed.
    static const UCaseMap* map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* created = ucasemap_open("", 0, &status);
        if (U_FAILURE(status)) {
            throw std::runtime_error("Unicode case mapping is unavailable.");
        }
        return created;
    }();
    return map;
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string mapCase(std::string_view text, CaseFunction function) {
    // Starts at one and a half times the input plus four bytes, which is room for most mappings
    // that grow.
    std::string result(text.size() + text.size() / 2 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = function(rootCaseMap(), result.data(), static_cast<int32_t>(result.size()),
                                  text.data(), static_cast<int32_t>(text.size()), &status);
        // On overflow `length` is the exact size needed, so the second attempt fits. The loop runs
        // at most twice, and any other failure gives back the input unchanged.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            result.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status)) {
            return std::string(text);
        }
        result.resize(static_cast<std::size_t>(length));
        return result;
    }
    return std::string(text);
}

std::u16string toUTF16(std::string_view text) {
    std::u16string result(text.size(), u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // Ill-formed UTF-8 becomes U+FFFD instead of an error, so every input converts to some text.
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(result.data()), static_cast<int32_t>(result.size()),
                         &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        result.assign(static_cast<std::size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        u_strFromUTF8WithSub(reinterpret_cast<UChar*>(result.data()), static_cast<int32_t>(result.size()),
                             &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                             &status);
    }
    // The clamp keeps a negative length from turning into a huge size_t.
    result.resize(static_cast<std::size_t>(std::max(length, 0)));
    return result;
}

std::u16string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
    std::u16string source = toUTF16(text);
    // Without an NFC instance the unnormalised UTF-16 comes back, and canonicallyEqual then
    // compares plain code units.
    if (U_FAILURE(status)) {
        return source;
    }
    // NFC output may be longer than its input. Eight spare units cover small growth, and the
    // overflow branch retries with the length ICU reports.
    std::u16string result(source.size() + 8, u'\0');
    int32_t length = unorm2_normalize(
        normalizer, reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
        reinterpret_cast<UChar*>(result.data()), static_cast<int32_t>(result.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        result.assign(static_cast<std::size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = unorm2_normalize(
            normalizer, reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
            reinterpret_cast<UChar*>(result.data()), static_cast<int32_t>(result.size()), &status);
    }
    if (U_FAILURE(status)) {
        return source;
    }
    result.resize(static_cast<std::size_t>(length));
    return result;
}

bool isNumericScalar(UChar32 c) noexcept {
    if (c < 0) {
        return false;
    }
    // In ASCII only 0 to 9 count. Above ASCII any numeric type (decimal, digit or numeric) counts,
    // so fractions and numerals also qualify.
    if (c < 0x80) {
        return c >= '0' && c <= '9';
    }
    return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

} // namespace

bool isASCII(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    const std::size_t n = text.size();
    // Each step copies eight bytes into a word (memcpy avoids unaligned loads) and tests all their
    // high bits at once. For 13 bytes, one word covers bytes 0 to 7 and the byte loop checks 8 to
    // 12.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        if (word & 0x8080808080808080ULL) {
            return false;
        }
    }
    for (; i < n; ++i) {
        if (bytes[i] & 0x80) {
            return false;
        }
    }
    return true;
}

bool isOneBytePerCharacter(std::string_view text) noexcept {
    // CR LF is one extended grapheme cluster of two bytes, so ASCII alone does not mean one byte
    // per character.
    return isASCII(text) && text.find("\r\n") == std::string_view::npos;
}

std::string uppercased(std::string_view text) {
    // For ASCII the default mapping changes only a to z, so the byte loop gives ICU's result
    // without calling it.
    if (isASCII(text)) {
        std::string result(text);
        for (char& c : result) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return result;
    }
    return mapCase(text, ucasemap_utf8ToUpper);
}

std::string lowercased(std::string_view text) {
    if (isASCII(text)) {
        std::string result(text);
        for (char& c : result) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return result;
    }
    return mapCase(text, ucasemap_utf8ToLower);
}

std::string_view trimmed(std::string_view text) noexcept {
    std::size_t begin = 0;
    // Decodes forward one scalar at a time and stops at the first one that is not trimmable; a
    // leading ill-formed byte stops it at once.
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!isTrimmable(decodeAt(text, next))) {
            break;
        }
        begin = next;
    }
    std::size_t end = text.size();
    // `end > begin` keeps the backward scan from crossing the forward one. For "  a " begin ends
    // at 2 and end at 3, giving "a"; an all-blank text gives an empty view.
    while (end > begin) {
        std::size_t previous = end;
        if (!isTrimmable(decodeBefore(text, previous))) {
            break;
        }
        end = previous;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> whiteSpaceSeparatedRuns(std::string_view text) {
    std::vector<std::string_view> runs;
    // The ASCII path splits on the six ASCII White_Space bytes, which for ASCII input agrees with
    // the White_Space test of the general path.
    if (isASCII(text)) {
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && isASCIIWhiteSpace(text[i])) {
                ++i;
            }
            std::size_t start = i;
            while (i < text.size() && !isASCIIWhiteSpace(text[i])) {
                ++i;
            }
            if (i > start) {
                runs.push_back(text.substr(start, i - start));
            }
        }
        return runs;
    }
    // A cluster is white space when its first scalar has the White_Space property.
    GraphemeWalker walker(text);
    // Each cluster is judged by its first scalar and then skipped whole. A space followed by a
    // combining mark is therefore one white-space cluster, and the mark goes with it.
    std::size_t i = 0;
    std::size_t runStart = std::string_view::npos;
    while (i < text.size()) {
        std::size_t probe = i;
        UChar32 first = decodeAt(text, probe);
        bool space = first >= 0 && u_isUWhiteSpace(first);
        std::size_t next = walker.next(i);
        if (space) {
            if (runStart != std::string_view::npos) {
                // A white-space cluster closes the current run; a run still open when the text
                // ends is pushed after the loop.
                runs.push_back(text.substr(runStart, i - runStart));
                runStart = std::string_view::npos;
            }
        } else if (runStart == std::string_view::npos) {
            runStart = i;
        }
        i = next;
    }
    if (runStart != std::string_view::npos) {
        runs.push_back(text.substr(runStart));
    }
    return runs;
}

std::string numericCharacters(std::string_view text, std::size_t limit) {
    std::string result;
    std::size_t taken = 0;
    // `limit` counts characters, and in the ASCII path each digit byte is one character: "a1b23"
    // with limit 2 gives "12".
    if (isASCII(text)) {
        for (char c : text) {
            if (taken >= limit) {
                break;
            }
            if (c >= '0' && c <= '9') {
                result.push_back(c);
                ++taken;
            }
        }
        return result;
    }
    GraphemeWalker walker(text);
    std::size_t i = 0;
    while (i < text.size() && taken < limit) {
        std::size_t probe = i;
        UChar32 first = decodeAt(text, probe);
        std::size_t next = walker.next(i);
        if (isNumericScalar(first)) {
            // The whole cluster is appended, so a digit carrying combining marks keeps them, and
            // it counts once towards the limit.
            result.append(text.substr(i, next - i));
            ++taken;
        }
        i = next;
    }
    return result;
}

std::string replacingAll(std::string_view text, std::string_view target, std::string_view replacement) {
    std::string result;
    // An empty target would match at every position without advancing, so the text comes back
    // unchanged.
    if (target.empty()) {
        return std::string(text);
    }
    result.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        // The search resumes just past the previous match, so matches never overlap: "aaa" with
        // target "aa" and replacement "b" gives "ba".
        std::size_t found = text.find(target, start);
        if (found == std::string_view::npos) {
            result.append(text.substr(start));
            return result;
        }
        result.append(text.substr(start, found - start));
        result.append(replacement);
        start = found + target.size();
    }
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    // ASCII is its own NFC, so two ASCII texts that differ byte for byte can never be equivalent.
    if (isASCII(a) && isASCII(b)) {
        return false;
    }
    // Decoding would turn every ill-formed byte into U+FFFD and make
    // different bytes equal; such texts are only equal byte for byte.
    if (!utf8::isValid(a) || !utf8::isValid(b)) {
        return false;
    }
    return nfc(a) == nfc(b);
}

// ---- GraphemeWalker ----

struct GraphemeWalker::Impl {
    UText* utext = nullptr;
    UBreakIterator* breaks = nullptr;

    explicit Impl(std::string_view text) {
        // Both ICU opens share `status`, and an ICU call that receives a failed status returns
        // without acting. One check after all three calls therefore catches any of them, and
        // close() frees whatever was opened before the throw.
        UErrorCode status = U_ZERO_ERROR;
        utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_SUCCESS(status)) {
            ubrk_setUText(breaks, utext, &status);
        }
        if (U_FAILURE(status)) {
            close();
            throw std::runtime_error("Unicode character boundaries are unavailable.");
        }
    }
    ~Impl() { close(); }
    void close() {
        if (breaks) {
            ubrk_close(breaks);
            breaks = nullptr;
        }
        if (utext) {
            utext_close(utext);
            utext = nullptr;
        }
    }
};

GraphemeWalker::GraphemeWalker(std::string_view text) : text_(text) {}

GraphemeWalker::~GraphemeWalker() {
    delete impl_;
}

GraphemeWalker::Impl& GraphemeWalker::impl() {
    // Built lazily, so walks over ASCII never open ICU. impl_ is owned and deleted by the
    // destructor, which is why copying is deleted.
    if (!impl_) {
        impl_ = new Impl(text_);
    }
    return *impl_;
}

std::size_t GraphemeWalker::next(std::size_t offset) {
    const std::size_t n = text_.size();
    if (offset >= n) {
        return n;
    }
    char c = text_[offset];
    // Between two ASCII bytes a cluster ends after one byte, except CR LF, which forms a single
    // cluster. An ASCII byte before a non-ASCII one may start a longer cluster, such as a letter
    // with a combining mark, so that case goes to ICU.
    if (isASCIIByte(c)) {
        if (offset + 1 == n) {
            return n;
        }
        char following = text_[offset + 1];
        if (isASCIIByte(following)) {
            if (c == '\r' && following == '\n') {
                return offset + 2;
            }
            return offset + 1;
        }
    }
    int32_t boundary = ubrk_following(impl().breaks, static_cast<int32_t>(offset));
    // If ICU reports no boundary beyond `offset`, one byte is taken instead, so the callers' loops
    // always advance.
    if (boundary == UBRK_DONE || static_cast<std::size_t>(boundary) <= offset) {
        return std::min(n, offset + 1);
    }
    return static_cast<std::size_t>(boundary);
}

std::size_t GraphemeWalker::advance(std::size_t offset, std::size_t count) {
    const std::size_t n = text_.size();
    while (count > 0) {
        // Running out of text before `count` steps gives npos; a count of 0 returns offset as it
        // is.
        if (offset >= n) {
            return std::string_view::npos;
        }
        offset = next(offset);
        --count;
    }
    return offset;
}

bool GraphemeWalker::isBoundary(std::size_t offset) {
    const std::size_t n = text_.size();
    // 0 and the text's size are boundaries; any offset past the end is not.
    if (offset == 0 || offset >= n) {
        return offset <= n;
    }
    char before = text_[offset - 1];
    char at = text_[offset];
    if (isASCIIByte(before) && isASCIIByte(at)) {
        return !(before == '\r' && at == '\n');
    }
    return ubrk_isBoundary(impl().breaks, static_cast<int32_t>(offset)) != 0;
}

std::size_t GraphemeWalker::find(char c, std::size_t from) {
    const std::size_t n = text_.size();
    while (from < n) {
        const void* hit = std::memchr(text_.data() + from, c, n - from);
        if (!hit) {
            return std::string_view::npos;
        }
        std::size_t position = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
        // A byte equal to `c` counts only when it is a cluster by itself. An 'e' followed by a
        // combining accent is skipped, because its cluster is longer than one byte.
        if (isBoundary(position) && next(position) == position + 1) {
            return position;
        }
        from = position + 1;
    }
    return std::string_view::npos;
}

std::size_t GraphemeWalker::findCaseInsensitive(std::string_view needle, std::size_t from) {
    const std::size_t n = text_.size();
    if (needle.empty() || needle.size() > n) {
        return std::string_view::npos;
    }
    // Folding maps only a to z to upper case; every other byte must match exactly.
    auto fold = [](char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch; };
    const char first = fold(needle[0]);
    // The first byte is tested in both cases before the full comparison, which cheaply skips most
    // positions.
    const char firstLower = (first >= 'A' && first <= 'Z') ? static_cast<char>(first - 'A' + 'a') : first;
    for (std::size_t i = from; i + needle.size() <= n; ++i) {
        char ch = text_[i];
        if (ch != first && ch != firstLower) {
            continue;
        }
        bool match = true;
        for (std::size_t k = 1; k < needle.size(); ++k) {
            if (fold(text_[i + k]) != fold(needle[k])) {
                match = false;
                break;
            }
        }
        // Both ends must be boundaries, so a match never splits a cluster such as a CR LF pair or
        // a letter followed by a mark.
        if (match && isBoundary(i) && isBoundary(i + needle.size())) {
            return i;
        }
    }
    return std::string_view::npos;
}

} // namespace tolvan::text
