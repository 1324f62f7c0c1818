/*
 * Turns decimal number text into exact plain decimal text, with no binary floating point involved.
 * scan reads a sign, the digits of the integer and fraction parts, and any exponent, and gives one
 * digit string plus a power-of-ten exponent. render then trims zeros, checks the digit and
 * exponent limits, and places the decimal point. plainText requires the whole text to be one
 * number. leadingNumberPlainText accepts any prefix, a "+" sign and a fraction without integer
 * digits. int64Value works on its own, using std::from_chars.
 */
#include "Platform/Decimal.hpp"

#include <charconv>
#include <cstdint>

namespace tolvan::decimal {
namespace {

// These limits apply after zeros are trimmed; a value outside them makes render return nullopt
// instead of long or rounded text.
constexpr std::size_t maximumSignificantDigits = 38;
constexpr long long minimumExponent = -128;
constexpr long long maximumExponent = 127;

inline bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Renders sign, significant digits and a power-of-ten exponent as plain text.
std::optional<std::string> render(bool negative, std::string digits, long long exponent) {
    // All-zero digits, as in "-0.0", render as "0" with no sign.
    std::size_t leading = digits.find_first_not_of('0');
    if (leading == std::string::npos) {
        return std::string("0");
    }
    digits.erase(0, leading);
    std::size_t last = digits.find_last_not_of('0');
    // Trailing zeros move into the exponent. For example, "1.500" scans as digits "1500" with
    // exponent -3; last is 1, so the exponent becomes -1 and the digits "15", which renders as
    // "1.5".
    exponent += static_cast<long long>(digits.size() - 1 - last);
    digits.erase(last + 1);
    if (digits.size() > maximumSignificantDigits || exponent < minimumExponent ||
        exponent > maximumExponent) {
        return std::nullopt;
    }
    std::string result = negative ? "-" : "";
    if (exponent >= 0) {
        result += digits;
        result.append(static_cast<std::size_t>(exponent), '0');
        return result;
    }
    // point is the number of digits before the decimal point. When it is zero or less, zeros
    // follow "0.": digits "5" with exponent -3 give point -2 and "0.005".
    long long point = static_cast<long long>(digits.size()) + exponent;
    if (point > 0) {
        result += digits.substr(0, static_cast<std::size_t>(point));
        result += '.';
        result += digits.substr(static_cast<std::size_t>(point));
    } else {
        result += "0.";
        result.append(static_cast<std::size_t>(-point), '0');
        result += digits;
    }
    return result;
}

struct Scanned {
    std::size_t length = 0; // bytes consumed; 0 when no number
    bool negative = false;
    std::string digits;
    long long exponent = 0;
};

// Reads sign, digits, fraction and exponent from the start of the text.
Scanned scan(std::string_view text, bool allowPlus, bool allowBareFraction) {
    Scanned out;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || (allowPlus && text[i] == '+'))) {
        out.negative = text[i] == '-';
        ++i;
    }
    std::size_t integerStart = i;
    while (i < text.size() && isDigit(text[i])) {
        out.digits.push_back(text[i++]);
    }
    bool haveInteger = i > integerStart;
    bool haveFraction = false;
    if (i < text.size() && text[i] == '.') {
        std::size_t fractionStart = i + 1;
        std::size_t j = fractionStart;
        while (j < text.size() && isDigit(text[j])) {
            out.digits.push_back(text[j++]);
        }
        haveFraction = j > fractionStart;
        // A point with no digits after it is consumed only after integer digits, and only when
        // bare fractions are allowed. Otherwise i stays on the point, and plainText rejects "1."
        // through its length check.
        if (haveFraction || (haveInteger && allowBareFraction)) {
            out.exponent -= static_cast<long long>(j - fractionStart);
            i = j;
        }
    }
    if (!haveInteger && !(haveFraction && allowBareFraction)) {
        return {};
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        bool negativeExponent = false;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            negativeExponent = text[j] == '-';
            ++j;
        }
        std::size_t exponentStart = j;
        long long value = 0;
        while (j < text.size() && isDigit(text[j])) {
            // The cap keeps a very long exponent from overflowing. Any capped value is still far
            // outside render's range, so the number fails there.
            if (value < 1'000'000) {
                value = value * 10 + (text[j] - '0');
            }
            ++j;
        }
        // An "e" with no digits after it is not consumed, so "2e" gives "2" as a leading number
        // but fails plainText.
        if (j > exponentStart) {
            out.exponent += negativeExponent ? -value : value;
            i = j;
        }
    }
    out.length = i;
    return out;
}

} // namespace

std::optional<std::string> plainText(std::string_view numberText) {
    Scanned scanned = scan(numberText, false, false);
    if (scanned.length == 0 || scanned.length != numberText.size()) {
        return std::nullopt;
    }
    return render(scanned.negative, std::move(scanned.digits), scanned.exponent);
}

std::optional<std::string> leadingNumberPlainText(std::string_view text) {
    Scanned scanned = scan(text, true, true);
    if (scanned.length == 0) {
        return std::nullopt;
    }
    return render(scanned.negative, std::move(scanned.digits), scanned.exponent);
}

std::optional<std::int64_t> int64Value(std::string_view text) {
    // Checking the characters here rejects a lone sign and any non-digit. The "+" is dropped
    // afterwards because from_chars does not accept it, while a "-" is left for from_chars to
    // read.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    for (const char c : digits)
        if (!isDigit(c))
            return std::nullopt;
    if (text.front() == '+')
        text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Values beyond the signed 64-bit range report result_out_of_range and give nullopt.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace tolvan::decimal
