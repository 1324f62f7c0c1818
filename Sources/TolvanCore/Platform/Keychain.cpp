/*
 * Keeps one generic password per service and account pair as binary data in the session's Secret
 * Service through libsecret, behind the Keychain interface. Every call first reduces its
 * dictionary to an item key through keyOf and answers errSecParam for anything else. copyMatching,
 * update and add then run a synchronous lookup, and store writes through libsecret's replacing
 * store. When a lookup yields no value and no error, absentOrLocked asks the service's SearchItems
 * over D-Bus whether the item is missing or only locked. Every libsecret and D-Bus error passes
 * through statusOf, so callers only ever see the Keychain Services status codes.
 */
#include "Platform/Keychain.hpp"

#include <libsecret/secret.h>

namespace tolvan::keychain {
namespace {

// Returns the text under key, or nullptr both when the key is absent and when its value is a bool
// or bytes, so keyOf treats a wrongly typed attribute like a missing one.
const std::string* stringValue(const Dictionary& dictionary, const char* key) {
    auto found = dictionary.find(key);
    if (found == dictionary.end())
        return nullptr;
    return std::get_if<std::string>(&found->second);
}

// Receives a GError through &error.error and frees it when the scope ends, so every early return
// below releases it; statusOf only reads it.
struct GErrorOwner {
    GError* error = nullptr;
    ~GErrorOwner() {
        if (error)
            g_error_free(error);
    }
};

// Every failure of the service as one of the documented statuses.
OSStatus statusOf(const GError* error) {
    // A failure reported without a GError has no more precise status.
    if (!error)
        return errSecInternalComponent;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return errSecInteractionNotAllowed;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT)
        return errSecItemNotFound;
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
        return errSecUserCanceled;
    // Each way D-Bus reports that no service answers on the bus maps to errSecNotAvailable, as do
    // the two GIO codes below.
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND))
        return errSecNotAvailable;
    if (error->domain == G_IO_ERROR &&
        (error->code == G_IO_ERROR_DBUS_ERROR || error->code == G_IO_ERROR_NOT_FOUND))
        return errSecNotAvailable;
    return errSecInternalComponent;
}

// libsecret matches items by the schema: the given name plus two string attributes, service and
// account. schema_.name points into schemaName_'s buffer, which is why the name is kept as a
// member.
class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(std::string schemaName) : schemaName_(std::move(schemaName)) {
        schema_.name = schemaName_.c_str();
        schema_.flags = SECRET_SCHEMA_NONE;
        schema_.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema_.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The entry with a null name ends the attribute list that libsecret reads.
        schema_.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    }

    // Reads the item once: an error maps through statusOf, and no value goes to absentOrLocked. A
    // found value fills result with a copy of its bytes only when kSecReturnData holds the bool
    // true; otherwise result is emptied. A null result only checks existence, and keys other than
    // these are ignored.
    OSStatus copyMatching(const Dictionary& query, std::optional<Value>* result) override {
        const ItemKey key = keyOf(query);
        if (!key.valid)
            return errSecParam;
        GErrorOwner error;
        SecretValue* value =
            secret_password_lookup_binary_sync(&schema_, nullptr, &error.error, "service",
                                               key.service.c_str(), "account", key.account.c_str(), nullptr);
        if (error.error)
            return statusOf(error.error);
        if (!value)
            return absentOrLocked(key);
        if (result) {
            auto returnData = query.find(kSecReturnData);
            // A kSecReturnData that holds a text or bytes counts as false rather than failing.
            if (returnData != query.end() && std::get_if<bool>(&returnData->second) &&
                std::get<bool>(returnData->second)) {
                gsize length = 0;
                const gchar* bytes = secret_value_get(value, &length);
                *result = Bytes(reinterpret_cast<const std::uint8_t*>(bytes),
                                reinterpret_cast<const std::uint8_t*>(bytes) + length);
            } else {
                result->reset();
            }
        }
        // Released on every path that obtained a value, after its bytes were copied into result.
        secret_value_unref(value);
        return errSecSuccess;
    }

    // Only an existing item is updated, so an absent or locked item returns its status before
    // anything is written. Attributes other than kSecValueData are accepted and dropped: an update
    // with only kSecAttrAccessible returns errSecSuccess and writes nothing.
    OSStatus update(const Dictionary& query, const Dictionary& attributesToUpdate) override {
        const ItemKey key = keyOf(query);
        if (!key.valid)
            return errSecParam;
        const OSStatus existing = exists(key);
        if (existing != errSecSuccess)
            return existing;
        auto data = attributesToUpdate.find(kSecValueData);
        if (data == attributesToUpdate.end())
            return errSecSuccess; // nothing this layer keeps besides the data
        const Bytes* bytes = std::get_if<Bytes>(&data->second);
        if (!bytes)
            return errSecParam;
        return store(key, *bytes);
    }

    // A missing kSecValueData stores an empty item, and data that is not bytes is errSecParam. The
    // argument checks come before the existence check, so a malformed call never reaches the
    // service.
    OSStatus add(const Dictionary& attributes) override {
        const ItemKey key = keyOf(attributes);
        if (!key.valid)
            return errSecParam;
        auto data = attributes.find(kSecValueData);
        const Bytes empty;
        const Bytes* bytes = data == attributes.end() ? &empty : std::get_if<Bytes>(&data->second);
        if (!bytes)
            return errSecParam;
        const OSStatus existing = exists(key);
        if (existing == errSecSuccess)
            return errSecDuplicateItem;
        // A locked keyring or an unavailable service is passed through rather than treated as
        // absent.
        if (existing != errSecItemNotFound)
            return existing;
        return store(key, *bytes);
    }

    // secret_password_clear_sync answers false without an error when it removed nothing;
    // absentOrLocked then decides between missing and locked.
    OSStatus remove(const Dictionary& query) override {
        const ItemKey key = keyOf(query);
        if (!key.valid)
            return errSecParam;
        GErrorOwner error;
        const gboolean removed =
            secret_password_clear_sync(&schema_, nullptr, &error.error, "service", key.service.c_str(),
                                       "account", key.account.c_str(), nullptr);
        if (error.error)
            return statusOf(error.error);
        return removed ? errSecSuccess : absentOrLocked(key);
    }

private:
    // The default value, with valid false, is what keyOf returns for any rejected dictionary.
    struct ItemKey {
        bool valid = false;
        std::string service;
        std::string account;
    };

    // Only generic passwords named by service and account are kept here.
    static ItemKey keyOf(const Dictionary& dictionary) {
        const std::string* itemClass = stringValue(dictionary, kSecClass);
        const std::string* service = stringValue(dictionary, kSecAttrService);
        const std::string* account = stringValue(dictionary, kSecAttrAccount);
        // Any other class, or a missing or non-text service or account, gives an invalid key,
        // which each call answers with errSecParam.
        if (!itemClass || *itemClass != kSecClassGenericPassword || !service || !account)
            return {};
        return {true, *service, *account};
    }

    // A lookup rather than a search: libsecret's search leaks the item
    // objects it makes.
    OSStatus exists(const ItemKey& key) {
        GErrorOwner error;
        SecretValue* value =
            secret_password_lookup_binary_sync(&schema_, nullptr, &error.error, "service",
                                               key.service.c_str(), "account", key.account.c_str(), nullptr);
        if (error.error)
            return statusOf(error.error);
        if (!value)
            return absentOrLocked(key);
        secret_value_unref(value);
        return errSecSuccess;
    }

    // A lookup answers nothing, without an error, both when no item exists
    // and when the item stayed locked (the unlock prompt failed or was
    // dismissed); only the service's own search tells the two apart.
    OSStatus absentOrLocked(const ItemKey& key) {
        // Searches for items with this schema, service and account; xdg:schema is the attribute
        // under which libsecret records an item's schema name, so only items of this schema match.
        GErrorOwner error;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.error);
        if (!bus)
            return statusOf(error.error);
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schemaName_.c_str());
        g_variant_builder_add(&attributes, "{ss}", "service", key.service.c_str());
        g_variant_builder_add(&attributes, "{ss}", "account", key.account.c_str());
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error.error);
        // The bus reference is dropped before the reply is checked, so it is released on both
        // paths.
        g_object_unref(bus);
        if (!reply)
            return statusOf(error.error);
        // Child 1 of the (aoao) reply is the array of locked item paths; a non-empty one means the
        // item exists but stayed locked.
        GVariant* locked = g_variant_get_child_value(reply, 1);
        const bool anyLocked = g_variant_n_children(locked) > 0;
        g_variant_unref(locked);
        g_variant_unref(reply);
        return anyLocked ? errSecInteractionNotAllowed : errSecItemNotFound;
    }

    // Stores the data in the default collection, replacing the item with the
    // same attributes.
    OSStatus store(const ItemKey& key, const Bytes& bytes) {
        // The label reads "sync (main)" for service sync and account main; the value is released
        // right after the store call, whether or not it succeeded.
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                              static_cast<gssize>(bytes.size()), "application/octet-stream");
        const std::string label = key.service + " (" + key.account + ")";
        GErrorOwner error;
        const gboolean stored = secret_password_store_binary_sync(
            &schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error.error, "service",
            key.service.c_str(), "account", key.account.c_str(), nullptr);
        secret_value_unref(value);
        if (error.error)
            return statusOf(error.error);
        // A false result without an error has no specific status.
        return stored ? errSecSuccess : errSecInternalComponent;
    }

    std::string schemaName_;
    SecretSchema schema_{};
};

} // namespace

// Each call builds a separate instance; two instances see the same items only when they share the
// schema name.
std::shared_ptr<Keychain> Keychain::secretService(std::string schemaName) {
    return std::make_shared<SecretServiceKeychain>(std::move(schemaName));
}

} // namespace tolvan::keychain
