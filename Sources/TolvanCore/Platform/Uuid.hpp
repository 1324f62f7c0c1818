#pragma once

// A 128-bit universally unique identifier.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A random (version 4) identifier.
    static Uuid random();
    // The 36-character form "8-4-4-4-12" in either letter case.
    static std::optional<Uuid> parse(std::string_view text);
    // The 36-character form in upper case.
    std::string text() const;

    auto operator<=>(const Uuid&) const = default;
};

struct UuidHash {
    std::size_t operator()(const Uuid& uuid) const noexcept;
};

} // namespace tolvan
