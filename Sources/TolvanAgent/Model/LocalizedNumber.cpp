/*
 * Formats an integer with ICU's decimal formatter for the default locale and converts its UTF-16
 * result to UTF-8; any ICU failure, or a length that does not fit its buffer, falls back to the
 * plain digits of std::to_string.
 */
#include "Model/LocalizedNumber.hpp"

#include <memory>

#include <unicode/unum.h>
#include <unicode/ustring.h>

namespace tolvan {

std::string localizedInteger(std::int64_t value) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UNumberFormat, decltype(&unum_close)> format(
        unum_open(UNUM_DECIMAL, nullptr, 0, nullptr, nullptr, &status), &unum_close);
    if (U_FAILURE(status) || !format)
        return std::to_string(value);
    // No fraction digits, so the integer never gains a decimal part.
    unum_setAttribute(format.get(), UNUM_MAX_FRACTION_DIGITS, 0);
    UChar buffer[64];
    const int32_t length = unum_formatInt64(format.get(), value, buffer, 64, nullptr, &status);
    if (U_FAILURE(status) || length <= 0 || length > 64)
        return std::to_string(value);
    char utf8[256];
    int32_t utf8Length = 0;
    u_strToUTF8(utf8, sizeof utf8, &utf8Length, buffer, length, &status);
    if (U_FAILURE(status) || utf8Length <= 0 || utf8Length > static_cast<int32_t>(sizeof utf8))
        return std::to_string(value);
    return std::string(utf8, static_cast<std::size_t>(utf8Length));
}

} // namespace tolvan
