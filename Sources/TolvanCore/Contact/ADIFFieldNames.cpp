/*
 * Turns a fixed list of field names into lookup tables that ADIFFields reads when it fills or
 * reads many records by the same names. The tables hold each name's word, the positions sorted by
 * name with runs of equal names marked, the first position of each name, and which common names
 * are asked for.
 */
#include "Contact/ADIFFieldNames.hpp"

#include <algorithm>
#include <numeric>

#include "Contact/ADIFFieldsAccess.hpp"
#include "Contact/ADIFNameTable.hpp"

namespace tolvan {

using namespace adif;
using Access = detail::ADIFFieldsAccess;

ADIFFieldNames::ADIFFieldNames(std::initializer_list<std::string_view> names)
    : ADIFFieldNames(std::span<const std::string_view>(names.begin(), names.size())) {}

ADIFFieldNames::ADIFFieldNames(std::span<const std::string_view> names)
    : names_(names.begin(), names.end()), firstOfCommon_(commonCount, 0) {
    const std::size_t count = names_.size();
    // Positions are stored as 32-bit values, so the count must stay below the largest one.
    if (count >= std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("ADIF field names: too many");
    }
    words_.reserve(count);
    for (const std::string& name : names_) {
        words_.push_back(Access::wordOf(name));
    }
    order_.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        order_[i] = i;
    }
    // Stable, so equal names keep their given order: names B, A, B give order 1, 0, 2.
    std::stable_sort(order_.begin(), order_.end(),
                     [this](std::uint32_t a, std::uint32_t b) { return compareNames(names_[a], names_[b]) < 0; });
    for (std::size_t i = 1; i < count; ++i) {
        if (compareNames(names_[i - 1], names_[i]) >= 0) {
            ascending_ = false;
            break;
        }
    }
    startsRun_.resize(count);
    firstOfSame_.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t position = order_[k];
        startsRun_[k] = k == 0 || names_[order_[k - 1]] != names_[position];
        // The first of equal names comes first in the run.
        firstOfSame_[position] = startsRun_[k] ? position : firstOfSame_[order_[k - 1]];
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (firstOfSame_[i] != i) {
            continue;
        }
        if (words_[i] & Access::commonName) {
            // Position + 1, so that 0 can mean this common name is not asked for; only the first
            // of equal names is recorded.
            firstOfCommon_[words_[i] & ~Access::commonName] = i + 1;
        } else {
            uncommon_.push_back(i);
        }
    }
}

} // namespace tolvan
