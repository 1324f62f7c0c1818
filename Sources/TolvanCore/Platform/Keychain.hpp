#pragma once

// A keychain layer in the shape of Keychain Services: four calls on item
// dictionaries, answering with status codes. The real layer keeps generic
// passwords in the Secret Service through libsecret; tests may substitute a
// double.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvan::keychain {

using OSStatus = std::int32_t;

// The two statuses callers branch on.
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecItemNotFound = -25300;
// The statuses every other failure maps to, with the meanings Keychain
// Services gives them, so that a reported number stays meaningful.
inline constexpr OSStatus errSecParam = -50;                    // a malformed dictionary
inline constexpr OSStatus errSecUserCanceled = -128;            // the unlock prompt was dismissed
inline constexpr OSStatus errSecNotAvailable = -25291;          // no secret service on the session bus
inline constexpr OSStatus errSecDuplicateItem = -25299;         // add of an item that exists
inline constexpr OSStatus errSecInteractionNotAllowed = -25308; // the keyring is locked
inline constexpr OSStatus errSecInternalComponent = -2070;      // any other failure of the service

using Bytes = std::vector<std::uint8_t>;
using Value = std::variant<std::string, bool, Bytes>;
using Dictionary = std::map<std::string, Value>;

// Dictionary keys and the values used with them.
inline constexpr const char* kSecClass = "class";
inline constexpr const char* kSecClassGenericPassword = "genp";
inline constexpr const char* kSecAttrService = "svce";
inline constexpr const char* kSecAttrAccount = "acct";
inline constexpr const char* kSecAttrAccessible = "pdmn";
inline constexpr const char* kSecAttrAccessibleAfterFirstUnlock = "ck";
inline constexpr const char* kSecMatchLimit = "m_Limit";
inline constexpr const char* kSecMatchLimitOne = "m_LimitOne";
inline constexpr const char* kSecReturnData = "r_Data";
inline constexpr const char* kSecValueData = "v_Data";

class Keychain {
public:
    virtual ~Keychain() = default;
    // With kSecReturnData true, `result` receives the item's data.
    virtual OSStatus copyMatching(const Dictionary& query, std::optional<Value>* result) = 0;
    virtual OSStatus update(const Dictionary& query, const Dictionary& attributesToUpdate) = 0;
    virtual OSStatus add(const Dictionary& attributes) = 0;
    virtual OSStatus remove(const Dictionary& query) = 0;

    // The Secret Service of the session. Items are filed under the schema
    // name, so a distinct name gives a separate set of items (tests use this
    // to stay apart from each other).
    static std::shared_ptr<Keychain> secretService(std::string schemaName = defaultSchemaName);
    static constexpr const char* defaultSchemaName = "org.drelmoxtolvan.Agent.GenericPassword";
};

} // namespace tolvan::keychain
