/*
 * Stores one token as a single generic-password item, identified by a fixed service and account,
 * through a Keychain layer that is injected or taken from the session. load asks for at most one
 * item's data and checks that it is UTF-8. save updates the item if it exists and adds it
 * otherwise, and remove treats a missing item as success. Any other status becomes a
 * KeychainTokenError.
 */
#include "State/KeychainTokenStore.hpp"

#include <climits>

#include <unicode/utf8.h>

#include "Platform/AppIdentifiers.hpp"

namespace tolvan {

using namespace keychain;

KeychainTokenError KeychainTokenError::unexpectedStatus(OSStatus status) {
    return KeychainTokenError(Case::unexpectedStatus, status,
                              "macOS Keychain returned status " + std::to_string(status) + ".");
}

// No status applies here, so 0 is stored.
KeychainTokenError KeychainTokenError::invalidData() {
    return KeychainTokenError(Case::invalidData, 0,
                              "The Wavelog token stored in Keychain is not valid UTF-8.");
}

// Together with the account, this names the one item that every operation targets.
const std::string KeychainTokenStore::service{identifiers::keychainService};
const std::string KeychainTokenStore::account{"default"};

namespace {

// load, save and remove all start from this query, so they always address the same item.
Dictionary itemQuery() {
    return {{kSecClass, std::string(kSecClassGenericPassword)},
            {kSecAttrService, KeychainTokenStore::service},
            {kSecAttrAccount, KeychainTokenStore::account}};
}

// U8_NEXT advances the offset and sets c negative on an ill-formed sequence; empty input counts as
// valid.
bool isUTF8(const Bytes& bytes) {
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c;
        U8_NEXT(data, offset, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

} // namespace

KeychainTokenStore::KeychainTokenStore() : keychain_(Keychain::secretService()) {}

KeychainTokenStore::KeychainTokenStore(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

std::optional<std::string> KeychainTokenStore::load() const {
    Dictionary query = itemQuery();
    query[kSecMatchLimit] = std::string(kSecMatchLimitOne);
    query[kSecReturnData] = true;
    std::optional<Value> result;
    const OSStatus status = keychain_->copyMatching(query, &result);
    if (status == errSecItemNotFound)
        return std::nullopt;
    if (status != errSecSuccess)
        throw KeychainTokenError::unexpectedStatus(status);
    const Bytes* bytes = result ? std::get_if<Bytes>(&*result) : nullptr;
    // The size check makes the int32 length used by isUTF8 exact; a result that is not bytes is
    // also reported as invalid data.
    if (!bytes || bytes->size() > static_cast<std::size_t>(INT32_MAX) || !isUTF8(*bytes))
        throw KeychainTokenError::invalidData();
    return std::string(bytes->begin(), bytes->end());
}

void KeychainTokenStore::save(const std::string& token) const {
    const Bytes bytes(token.begin(), token.end());
    const Dictionary attributes = {{kSecValueData, bytes},
                                   {kSecAttrAccessible, std::string(kSecAttrAccessibleAfterFirstUnlock)}};
    // Updating first keeps the existing item; only errSecItemNotFound goes on to add it.
    const OSStatus updated = keychain_->update(itemQuery(), attributes);
    if (updated == errSecSuccess)
        return;
    if (updated != errSecItemNotFound)
        throw KeychainTokenError::unexpectedStatus(updated);
    Dictionary item = itemQuery();
    // The new item is the identifying query plus the data and its accessibility.
    item.insert(attributes.begin(), attributes.end());
    const OSStatus added = keychain_->add(item);
    if (added != errSecSuccess)
        throw KeychainTokenError::unexpectedStatus(added);
}

void KeychainTokenStore::remove() const {
    const OSStatus status = keychain_->remove(itemQuery());
    if (status != errSecSuccess && status != errSecItemNotFound)
        throw KeychainTokenError::unexpectedStatus(status);
}

} // namespace tolvan
