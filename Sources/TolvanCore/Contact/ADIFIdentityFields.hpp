#pragma once

// Inside the ADIF code: the fields a record's fingerprint is taken from.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Contact/ADIFFieldNames.hpp"
#include "Contact/SemanticQSOIdentity.hpp"
#include "Platform/Sha256.hpp"

namespace tolvan::adif {

// The fields a fingerprint is taken from, in the order of identityValues.
[[gnu::always_inline]] inline const ADIFFieldNames& identityNames() {
    static const ADIFFieldNames names{"CALL",    "QSO_DATE_OFF", "QSO_DATE", "TIME_OFF",
                                      "TIME_ON", "BAND",         "SUBMODE",  "MODE"};
    return names;
}
using IdentityValues = std::array<std::optional<std::string_view>, 8>;

// `finish` applied to the identity texts, or absent when one is missing.
template <typename Finish>
auto identityOf(const IdentityValues& values, const Finish& finish) -> std::optional<decltype(finish({}, {}, {}, {}, {}))> {
    // A preferred field counts only when it is non-empty.
    const auto preferred = [&values](std::size_t first, std::size_t fallback) {
        const auto& chosen = values[first];
        return (chosen && !chosen->empty()) ? chosen : values[fallback];
    };
    const auto& call = values[0];
    const auto date = preferred(1, 2);
    const auto time = preferred(3, 4);
    const auto& band = values[5];
    const auto mode = preferred(6, 7);
    if (!call || !date || !time || !band || !mode) {
        return std::nullopt;
    }
    return finish(*call, *date, *time, *band, *mode);
}

inline std::optional<std::string> identityHash(const IdentityValues& values) {
    return identityOf(values, SemanticQSOIdentity::fingerprint);
}

inline std::optional<Sha256Digest> identityDigest(const IdentityValues& values) {
    return identityOf(values, SemanticQSOIdentity::fingerprintDigest);
}


} // namespace tolvan::adif
