#pragma once

// Field names looked up once, for building or reading many records by the
// same names.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan {

class ADIFFields;

namespace detail {
struct ADIFFieldsAccess;
} // namespace detail

// Field names looked up once, for building or reading many records by the
// same names (a reader's fixed layout, the fields a snapshot takes).
class ADIFFieldNames {
public:
    ADIFFieldNames(std::initializer_list<std::string_view> names);
    explicit ADIFFieldNames(std::span<const std::string_view> names);

    std::size_t size() const noexcept { return names_.size(); }
    std::string_view operator[](std::size_t i) const noexcept { return names_[i]; }

private:
    friend class ADIFFields;
    friend struct detail::ADIFFieldsAccess;
    std::vector<std::string> names_;
    std::vector<std::uint32_t> words_;          // each name as a record refers to it
    std::vector<std::uint32_t> order_;          // positions in name order, equal names in given order
    std::vector<bool> startsRun_;               // per place in order_: a name unlike the one before
    std::vector<std::uint32_t> firstOfCommon_;  // per common name: its first position + 1, or 0
    std::vector<std::uint32_t> uncommon_;       // first positions of the names that are not common
    std::vector<std::uint32_t> firstOfSame_;    // per position: the first position of its name
    bool ascending_ = true;                     // given in strictly ascending order
};

} // namespace tolvan
