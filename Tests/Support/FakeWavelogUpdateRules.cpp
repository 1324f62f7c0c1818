/*
 * Validates and normalizes the JSON body of a contact update in place, one field group at a time:
 * submode, transmit power, the upper-cased text fields, locator length, propagation mode, then
 * mode with its derived submode. Two lookup tables, built once on first use, supply the
 * submode-to-parent mapping and the accepted propagation codes. Small helpers mimic PHP's numeric
 * test and do three-decimal formatting. The first failing check returns its message at once, so
 * fields handled before it stay rewritten in the body while later ones are untouched.
 */
#include "FakeWavelogUpdateRules.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "FakeWavelogContacts.hpp"

namespace tolvan::testing::wavelog_wire {
namespace {

// The submodes Wavelog knows, with the mode it files each under.
const std::map<std::string, std::string>& parentModes() {
    // Keys are upper case, so lookups must use the already upper-cased mode; a mode absent from
    // the table is treated as a parent with no submode.
    static const std::map<std::string, std::string> table = {
        {"FT4", "MFSK"},     {"FST4", "MFSK"},   {"FST4W", "MFSK"},  {"JS8", "MFSK"},    {"Q65", "MFSK"},
        {"MFSK16", "MFSK"},  {"MFSK32", "MFSK"}, {"PSK31", "PSK"},   {"PSK63", "PSK"},   {"PSK125", "PSK"},
        {"QPSK31", "PSK"},   {"USB", "SSB"},     {"LSB", "SSB"},     {"JT65A", "JT65"},  {"JT65B", "JT65"},
        {"JT65C", "JT65"},   {"ASCI", "RTTY"},   {"DSTAR", "DIGITALVOICE"}, {"DMR", "DIGITALVOICE"},
        {"C4FM", "DIGITALVOICE"}, {"FREEDV", "DIGITALVOICE"}, {"FMHELL", "HELL"}, {"HELL80", "HELL"},
    };
    return table;
}

const std::set<std::string>& propagationModes() {
    static const std::set<std::string> modes = {"AS",  "AUE", "AUR", "BS",       "ECH", "EME", "ES",
                                                "F2",  "FAI", "GWAVE", "INTERNET", "ION", "IRL", "LOS",
                                                "MS",  "RPT", "RS",  "SAT",      "TEP", "TR"};
    return modes;
}

// Strips spaces, tabs, carriage returns and newlines from both ends; an empty or all-blank input
// gives an empty string.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// PHP's is_numeric: blanks around an optionally signed decimal number with
// an optional exponent.
bool isNumeric(std::string_view text) {
    const std::string number = trimmed(text);
    std::size_t i = 0;
    if (i < number.size() && (number[i] == '+' || number[i] == '-'))
        ++i;
    std::size_t digits = 0;
    while (i < number.size() && std::isdigit(static_cast<unsigned char>(number[i]))) {
        ++i;
        ++digits;
    }
    if (i < number.size() && number[i] == '.') {
        ++i;
        while (i < number.size() && std::isdigit(static_cast<unsigned char>(number[i]))) {
            ++i;
            ++digits;
        }
    }
    // Digits on both sides of the point count together, so ".5" and "5." pass while "+", "." or
    // "e3" fail.
    if (digits == 0)
        return false;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        if (i < number.size() && (number[i] == '+' || number[i] == '-'))
            ++i;
        std::size_t exponent = 0;
        while (i < number.size() && std::isdigit(static_cast<unsigned char>(number[i]))) {
            ++i;
            ++exponent;
        }
        // An exponent marker needs at least one digit: "1e" fails, "1e-3" passes.
        if (exponent == 0)
            return false;
    }
    // Any character left after the number, as in "12W", makes the text non-numeric.
    return i == number.size();
}

// The number rounded to three decimals, without trailing zeros.
std::string threeDecimals(double value) {
    char text[64];
    // Rounds first, then prints with three decimals: 12.3456 gives "12.346", and 100 gives
    // "100.000", which the next lines trim to "100".
    std::snprintf(text, sizeof text, "%.3f", std::round(value * 1000.0) / 1000.0);
    std::string out = text;
    out.erase(out.find_last_not_of('0') + 1);
    if (!out.empty() && out.back() == '.')
        out.pop_back();
    // A tiny negative such as -0.0001 prints as "-0.000", trims to "-0" and is reported as "0".
    return out == "-0" ? "0" : out;
}

std::optional<std::string> refusal(std::string text) { return text; }

} // namespace

std::optional<std::string> applyUpdateRules(nlohmann::json& body) {
    // Checked before anything else, so a body carrying any submode key, even null, is refused
    // unchanged; the submode written at the end is the function's own.
    if (body.contains("submode"))
        return refusal("submode cannot be set; it follows from mode.");

    if (body.contains("tx_pwr")) {
        nlohmann::json& power = body["tx_pwr"];
        // A numeric string such as " 100 " becomes the number 100 before the type check; a string
        // like "abc" stays a string and is refused below, as are booleans and objects.
        if (power.is_string() && isNumeric(power.get<std::string>()))
            power = std::strtod(trimmed(power.get<std::string>()).c_str(), nullptr);
        if (!power.is_null() && !power.is_number())
            return refusal("tx_pwr must be a number or null.");
        if (power.is_number())
            power = threeDecimals(power.get<double>());
    }

    // Only string values are normalized; null and other types pass through untouched.
    for (const char* key : {"call", "gridsquare", "iota", "sat_name", "sat_mode", "sota_ref", "pota_ref", "wwff_ref"})
        if (body.contains(key) && body[key].is_string())
            body[key] = upper(trimmed(body[key].get<std::string>()));

    if (body.contains("gridsquare") && body["gridsquare"].is_string()) {
        std::string letters = body["gridsquare"].get<std::string>();
        // Inner whitespace is dropped for the length test only; the stored locator keeps it.
        std::erase_if(letters, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
        const std::size_t length = letters.size();
        // An empty locator clears the field.
        if (length != 0 && length != 2 && length != 4 && length != 6 && length != 8 && length != 10)
            return refusal("gridsquare must have 2, 4, 6, 8 or 10 characters.");
    }

    if (body.contains("prop_mode") && body["prop_mode"].is_string()) {
        const std::string mode = upper(trimmed(body["prop_mode"].get<std::string>()));
        // An empty code is accepted and stored as empty, clearing the field.
        if (!mode.empty() && !propagationModes().contains(mode))
            return refusal("prop_mode must be an ADIF propagation mode.");
        body["prop_mode"] = mode;
    }

    if (body.contains("mode") && body["mode"].is_string()) {
        const std::string mode = upper(trimmed(body["mode"].get<std::string>()));
        const auto parent = parentModes().find(mode);
        // For example "usb" becomes mode "SSB" with submode "USB", while "FT8" stays mode "FT8"
        // with a null submode.
        if (parent != parentModes().end()) {
            body["mode"] = parent->second;
            body["submode"] = mode;
        } else {
            body["mode"] = mode;
            body["submode"] = nullptr;
        }
    }
    return std::nullopt;
}

} // namespace tolvan::testing::wavelog_wire
