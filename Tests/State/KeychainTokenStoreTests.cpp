/*
 * Tests the store that keeps one token under a fixed service and account, first against a scripted
 * Keychain double and then against the session's Secret Service. The double returns chosen
 * statuses and records each query, which pins down the exact queries, the update-then-add order of
 * save and which statuses mean absent and which mean failure. The live tests count matching items
 * over D-Bus, whether locked or unlocked. The locking tests run this same executable again inside
 * a private dbus-run-session with its own gnome-keyring. There a single test is filtered and does
 * the real work, while the outer copy checks only the exit status.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include "State/KeychainTokenStore.hpp"
#include "StateTestSupport.hpp"

namespace tolvan {
namespace {

using namespace keychain;

// A keychain that answers with scripted statuses and records what it was asked.
class ScriptedKeychain : public Keychain {
public:
    // Each status is what the matching call returns next; the tests change them between steps to
    // script the answers.
    OSStatus copyStatus = errSecSuccess;
    std::optional<Value> copyResult;
    OSStatus updateStatus = errSecSuccess;
    OSStatus addStatus = errSecSuccess;
    OSStatus removeStatus = errSecSuccess;
    // The names of the calls in order, used to check that save tries an update before an add.
    std::vector<std::string> calls;
    // Each call overwrites these, so they hold only the latest query and attributes.
    Dictionary lastQuery;
    Dictionary lastAttributes;

    // Hands back copyResult whatever the status, so the store has to decide from the status alone.
    OSStatus copyMatching(const Dictionary& query, std::optional<Value>* result) override {
        calls.push_back("copy");
        lastQuery = query;
        *result = copyResult;
        return copyStatus;
    }
    OSStatus update(const Dictionary& query, const Dictionary& attributes) override {
        calls.push_back("update");
        lastQuery = query;
        lastAttributes = attributes;
        return updateStatus;
    }
    OSStatus add(const Dictionary& attributes) override {
        calls.push_back("add");
        lastAttributes = attributes;
        return addStatus;
    }
    OSStatus remove(const Dictionary& query) override {
        calls.push_back("remove");
        lastQuery = query;
        return removeStatus;
    }
};

// The base query carried by every operation: the generic-password class, the fixed service and the
// account "default".
Dictionary expectedQuery() {
    return {{kSecClass, std::string(kSecClassGenericPassword)},
            {kSecAttrService, std::string("org.drelmoxtolvan.Agent.wavelog")},
            {kSecAttrAccount, std::string("default")}};
}

// Gives the message of a KeychainTokenError, or "" when the body throws none; any other exception
// passes through.
std::string errorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const KeychainTokenError& error) {
        return error.what();
    }
    return "";
}

TEST(KeychainTokenStoreWithDouble, LoadAsksForOneItemAndChecksItsData) {
    auto keychain = std::make_shared<ScriptedKeychain>();
    const KeychainTokenStore store(keychain);

    // The data comes back as bytes and must be decoded as UTF-8 text.
    keychain->copyResult = Bytes{'w', 'l', '2', '_', 'x'};
    EXPECT_EQ(store.load(), "wl2_x");
    Dictionary query = expectedQuery();
    // A load adds a limit of one match and a request for the data to the base query.
    query[kSecMatchLimit] = std::string(kSecMatchLimitOne);
    query[kSecReturnData] = true;
    EXPECT_EQ(keychain->lastQuery, query);

    const char* const invalid = "The Wavelog token stored in Keychain is not valid UTF-8.";
    // Each answer must be refused with the same text: 0xC3 followed by the non-continuation 0x28,
    // an encoded surrogate, a string value in place of bytes, and no value at all despite success.
    for (const std::optional<Value>& answer :
         {std::optional<Value>(Bytes{'w', 0xC3, 0x28}), std::optional<Value>(Bytes{0xED, 0xA0, 0x80}),
          std::optional<Value>(std::string("wl2_x")), std::optional<Value>()}) {
        keychain->copyResult = answer;
        EXPECT_EQ(errorText([&] { store.load(); }), invalid);
    }

    // Item-not-found means no token is saved, so the result is nullopt and not an error.
    keychain->copyStatus = errSecItemNotFound;
    EXPECT_EQ(store.load(), std::nullopt);
    // Any other status becomes an error whose message carries the numeric status.
    keychain->copyStatus = errSecInteractionNotAllowed;
    EXPECT_EQ(errorText([&] { store.load(); }), "macOS Keychain returned status -25308.");
}

TEST(KeychainTokenStoreWithDouble, SaveUpdatesFirstAndAddsOnlyAMissingItem) {
    auto keychain = std::make_shared<ScriptedKeychain>();
    const KeychainTokenStore store(keychain);
    // A save sends the token's bytes and the accessibility setting as the attributes to change.
    const Dictionary attributes = {{kSecValueData, Bytes{'w', 'l', '2', '_'}},
                                   {kSecAttrAccessible, std::string(kSecAttrAccessibleAfterFirstUnlock)}};

    // When the update succeeds, save makes that one call and nothing more.
    store.save("wl2_");
    EXPECT_EQ(keychain->calls, std::vector<std::string>{"update"});
    EXPECT_EQ(keychain->lastQuery, expectedQuery());
    EXPECT_EQ(keychain->lastAttributes, attributes);

    keychain->calls.clear();
    // Only item-not-found from the update leads to an add, whose attributes are the base query
    // merged with the update's attributes.
    keychain->updateStatus = errSecItemNotFound;
    store.save("wl2_");
    EXPECT_EQ(keychain->calls, (std::vector<std::string>{"update", "add"}));
    Dictionary item = expectedQuery();
    item.insert(attributes.begin(), attributes.end());
    EXPECT_EQ(keychain->lastAttributes, item);

    // A failed add is reported with its status and is not retried.
    keychain->addStatus = errSecDuplicateItem;
    EXPECT_EQ(errorText([&] { store.save("wl2_"); }), "macOS Keychain returned status -25299.");

    // A refused update adds nothing.
    keychain->calls.clear();
    // Any refusal of the update other than item-not-found stops the save before an add.
    keychain->updateStatus = errSecInteractionNotAllowed;
    EXPECT_EQ(errorText([&] { store.save("wl2_"); }), "macOS Keychain returned status -25308.");
    EXPECT_EQ(keychain->calls, std::vector<std::string>{"update"});
}

TEST(KeychainTokenStoreWithDouble, DeleteAcceptsAMissingItemOnly) {
    auto keychain = std::make_shared<ScriptedKeychain>();
    const KeychainTokenStore store(keychain);
    // Deleting an item that does not exist counts as done.
    keychain->removeStatus = errSecItemNotFound;
    EXPECT_NO_THROW(store.remove());
    EXPECT_EQ(keychain->lastQuery, expectedQuery());
    keychain->removeStatus = errSecNotAvailable;
    // Any other status throws, and the error exposes its case, the raw status and the message.
    try {
        store.remove();
        ADD_FAILURE();
    } catch (const KeychainTokenError& error) {
        EXPECT_EQ(error.errorCase(), KeychainTokenError::Case::unexpectedStatus);
        EXPECT_EQ(error.status(), -25291);
        EXPECT_STREQ(error.what(), "macOS Keychain returned status -25291.");
    }
}

// Against the session's Secret Service, each test under a schema of its own
// so that parallel tests never see each other's items.
class KeychainTokenStoreOnSecretService : public ::testing::Test {
protected:
    // The process id and the test's name make the schema unique, both across test processes
    // running at once and across tests within one process.
    std::string schemaName = "org.drelmoxtolvan.Test.p" + std::to_string(getpid()) + "." +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Each test gets a store bound to its own schema, through the session's Secret Service.
    KeychainTokenStore store{Keychain::secretService(schemaName)};

    // The items that hold the token's service and account, asked of the
    // service itself over D-Bus.
    int itemCount() {
        // Opens its own session-bus connection for the count and releases it before returning.
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        EXPECT_NE(bus, nullptr);
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schemaName.c_str());
        g_variant_builder_add(&attributes, "{ss}", "service", KeychainTokenStore::service.c_str());
        g_variant_builder_add(&attributes, "{ss}", "account", KeychainTokenStore::account.c_str());
        // SearchItems answers with two lists, unlocked and locked item paths; counting both finds
        // a token even while its collection is locked.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        EXPECT_EQ(error, nullptr) << (error ? error->message : "");
        int count = 0;
        // A failed call leaves the count at 0, after the failure has already been recorded above.
        if (reply) {
            GVariant* unlocked = g_variant_get_child_value(reply, 0);
            GVariant* locked = g_variant_get_child_value(reply, 1);
            count = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
            g_variant_unref(unlocked);
            g_variant_unref(locked);
            g_variant_unref(reply);
        }
        if (error)
            g_error_free(error);
        g_object_unref(bus);
        return count;
    }
};

TEST_F(KeychainTokenStoreOnSecretService, SaveReplaceAndDeleteKeepOneItem) {
    // The schema is fresh, so nothing is stored yet.
    EXPECT_EQ(store.load(), std::nullopt);

    store.save("wl2_test_token_one");
    EXPECT_EQ(store.load(), "wl2_test_token_one");
    store.save("wl2_test_token_two");
    EXPECT_EQ(store.load(), "wl2_test_token_two");
    // Saving a second token replaced the first instead of adding a second item.
    EXPECT_EQ(itemCount(), 1);

    store.remove();
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(itemCount(), 0);
    // Deleting again when the item is gone must not throw.
    EXPECT_NO_THROW(store.remove());
}

TEST_F(KeychainTokenStoreOnSecretService, EmptyTokenIsStoredAsEmptyNotAbsent) {
    // The empty token must load back as "", not as nullopt.
    store.save("");
    EXPECT_EQ(store.load(), std::optional<std::string>(""));
    store.remove();
}

// One reply of the session's Secret Service over D-Bus; fails the test when
// the call fails.
GVariant* callSecrets(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                      GVariant* parameters, const char* replyType) {
    // Waits up to 10 seconds; on failure it records the call's error and returns nullptr, and
    // otherwise the caller owns the reply.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method,
                                                  parameters, G_VARIANT_TYPE(replyType),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
    if (error)
        g_error_free(error);
    return reply;
}

std::string objectPathOf(GVariant* reply, std::size_t index = 0) {
    // Takes ownership of the reply and always releases it; a null reply gives "", which callers
    // check as failure.
    if (!reply)
        return {};
    const char* path = nullptr;
    // "&o" borrows a pointer into the reply, so the path is copied before the reply is released;
    // index picks the child, e.g. 1 for the session in OpenSession's (vo) reply.
    g_variant_get_child(reply, index, "&o", &path);
    std::string result = path;
    g_variant_unref(reply);
    return result;
}

// Stops the processes whose environment holds the marker (the keyring that
// a private session below started).
void stopProcessesMarked(const std::string& marker) {
    // Only the numeric entries of /proc are processes; each environ holds NUL-separated variables,
    // and an unreadable one yields no lines and is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::string variable;
        while (std::getline(environ, variable, '\0')) {
            // Matches the whole variable, so only the processes started for this scratch folder
            // get SIGTERM.
            if (variable == marker) {
                ::kill(std::stoi(name), SIGTERM);
                break;
            }
        }
    }
}

// Set in the copy of this program that runs inside a private session.
constexpr const char* privateSessionVariable = "TOLVAN_PRIVATE_KEYRING_CHILD";

bool inPrivateSession() {
    // Only presence counts; the value is not read.
    return std::getenv(privateSessionVariable) != nullptr;
}

// Runs the tests of this program that the filter names again, in a D-Bus
// session and a gnome-keyring of their own that no other test reaches:
// started unlocked with `password`, or left locked without one.
void runInPrivateSession(const std::string& filter, const std::optional<std::string>& password) {
    testing::TemporaryFolder scratch;
    // The scratch path is unique, so the marker singles out this session's processes.
    const std::string marker = "TOLVAN_PRIVATE_KEYRING=" + scratch.path().string();
    std::filesystem::create_directories(scratch.path() / "home");
    std::filesystem::create_directories(scratch.path() / "run");
    // The runtime folder is made owner-only.
    std::filesystem::permissions(scratch.path() / "run", std::filesystem::perms::owner_all);
    // The running executable, so that the same tests can run again inside the session.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // With a password piped to --unlock the keyring starts unlocked; with --start and no password
    // it stays locked.
    const std::string keyring = password ? "printf %s \"" + *password + "\" | gnome-keyring-daemon --unlock" :
                                           std::string("gnome-keyring-daemon --start");
    // Inside a private bus limited to 60 seconds, the inner shell starts the keyring with only its
    // secrets component, then runs this executable ($0) filtered to the named tests with the
    // session variable set, under a scratch HOME and runtime folder.
    const std::string command =
        "cd '" + scratch.path().string() + "' && " + marker +
        " HOME=\"$PWD/home\" XDG_RUNTIME_DIR=\"$PWD/run\" " + "timeout 60 dbus-run-session -- sh -c '" + keyring +
        " --components=secrets >/dev/null 2>&1; " + privateSessionVariable + "=1 \"$0\" --gtest_filter=" + filter +
        " --gtest_brief=1' '" + self + "' 2>&1";
    // std::system returns a wait status, so it is decoded with WIFEXITED and WEXITSTATUS below.
    const int status = std::system(command.c_str());
    // Stops any process of this session that is still running once the command returns.
    stopProcessesMarked(marker);
    // A run killed by a signal or by the timeout fails here instead of reading as an exit code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The token item in a collection of the test's own that it can lock and
// unlock at will: locking the collection that parallel tests use would fail
// them. The internal gnome-keyring calls create and unlock a collection with
// a password instead of through a prompt, which the test session cannot show.
class KeychainTokenStoreOnLockedCollection : public KeychainTokenStoreOnSecretService {
protected:
    // gnome-keyring's own interface, whose calls take a master password in place of a prompt.
    static constexpr const char* internal = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";
    // Held for the whole test: the service ends a session with its connection.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The object path of an OpenSession with the "plain" algorithm, under which secrets travel
    // unencrypted with empty parameters.
    std::string session;
    // Stays empty until the collection exists, and TearDown skips the deletion then.
    std::string collection;

    // The connection is released only here, after TearDown, so the session stays open through the
    // whole test.
    ~KeychainTokenStoreOnLockedCollection() override {
        if (bus)
            g_object_unref(bus);
    }

    // Builds a Secret struct of session, parameters, value and content type; the parameters are
    // empty for a plain session.
    GVariant* secret(const std::string& text) const {
        return g_variant_new(
            "(o@ay@ays)", session.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1), "text/plain");
    }

    // Other tests' clients of the shared keyring can unlock the collection
    // between the lock and the reads, so the test runs in a keyring of its own.
    bool delegated = false;

    void SetUp() override {
        if (!inPrivateSession()) {
            // The outer copy runs this one test again in a private keyring unlocked with a
            // password, then marks itself delegated so the body returns at once.
            delegated = true;
            const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
            runInPrivateSession(std::string(test->test_suite_name()) + "." + test->name(), "test-keyring");
            return;
        }
        ASSERT_NE(bus, nullptr);
        // The reply is (vo), so child 1 is the session's path.
        session = objectPathOf(callSecrets(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                           "OpenSession",
                                           g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)"),
                               1);
        ASSERT_FALSE(session.empty());
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string(schemaName.c_str()));
        // The collection is labelled with the test's schema name and locked by the master password
        // "test-collection", which unlocking later gives again.
        collection = objectPathOf(
            callSecrets(bus, "/org/freedesktop/secrets", internal, "CreateWithMasterPassword",
                        g_variant_new("(a{sv}@(oayays))", &properties, secret("test-collection")), "(o)"));
        ASSERT_FALSE(collection.empty());
    }

    void TearDown() override {
        // Nothing was created in the outer copy or after a failed SetUp, so there is nothing to
        // delete.
        if (collection.empty())
            return;
        // Deleting the collection also takes the token item with it.
        if (GVariant* reply = callSecrets(bus, collection.c_str(), "org.freedesktop.Secret.Collection",
                                          "Delete", nullptr, "(o)"))
            g_variant_unref(reply);
    }

    // Uses the same three attributes that itemCount and the store search for, so the store finds
    // this item.
    void storeInCollection(const std::string& token) {
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schemaName.c_str());
        g_variant_builder_add(&attributes, "{ss}", "service", KeychainTokenStore::service.c_str());
        g_variant_builder_add(&attributes, "{ss}", "account", KeychainTokenStore::account.c_str());
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                              g_variant_new_string("token"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                              g_variant_builder_end(&attributes));
        // The TRUE argument replaces an item with the same attributes; the reply is (item,
        // prompt), and the first path must not be empty.
        EXPECT_FALSE(
            objectPathOf(
                callSecrets(bus, collection.c_str(), "org.freedesktop.Secret.Collection", "CreateItem",
                            g_variant_new("(a{sv}@(oayays)b)", &properties, secret(token), TRUE), "(oo)"))
                .empty());
    }

    // A failed call also gives false, which keeps the polling loop below waiting.
    bool collectionLocked() {
        GVariant* reply = callSecrets(bus, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
        if (!reply)
            return false;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool locked = value && g_variant_get_boolean(value);
        if (value)
            g_variant_unref(value);
        g_variant_unref(reply);
        return locked;
    }

    // Locking goes through the standard Lock call, then polls up to 100 times 20 ms, about 2
    // seconds, until the collection reports locked.
    void setLocked(bool locked) {
        if (locked) {
            const char* paths[] = {collection.c_str()};
            if (GVariant* reply =
                    callSecrets(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                                g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)"))
                g_variant_unref(reply);
            // The service can answer the call before the collection shows locked.
            for (int i = 0; i < 100 && !collectionLocked(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(collectionLocked());
        } else if (GVariant* reply = callSecrets(
                       bus, "/org/freedesktop/secrets", internal, "UnlockWithMasterPassword",
                       g_variant_new("(o@(oayays))", collection.c_str(), secret("test-collection")), "()")) {
            g_variant_unref(reply);
        }
    }
};

// Returns the case of the thrown error and writes its status through the pointer; when nothing
// throws, the failure is recorded and invalidData is returned only to have a value.
KeychainTokenError::Case failureOf(const std::function<void()>& body, OSStatus* status) {
    try {
        body();
    } catch (const KeychainTokenError& error) {
        *status = error.status();
        return error.errorCase();
    }
    ADD_FAILURE() << "no KeychainTokenError";
    return KeychainTokenError::Case::invalidData;
}

// A saved token behind a locked keyring is there but out of reach: reading
// it as absent would ask the user again for a token already given, saving
// beside it would leave two items, and a delete would leave it in place.
TEST_F(KeychainTokenStoreOnLockedCollection, LockedTokenFailsRatherThanReadsAbsent) {
    // In the outer copy the private session already ran this test.
    if (delegated)
        return;
    storeInCollection("wl2_test_locked_token");
    // While the collection is unlocked, the store reads the item made directly over D-Bus.
    EXPECT_EQ(store.load(), "wl2_test_locked_token");

    setLocked(true);
    // Each of load, save and remove must fail with interaction-not-allowed, and none may read or
    // act as though the item were absent.
    for (const auto& [name, body] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"load", [&] { store.load(); }},
             {"save", [&] { store.save("wl2_test_other_token"); }},
             {"remove", [&] { store.remove(); }}}) {
        OSStatus status = errSecSuccess;
        EXPECT_EQ(failureOf(body, &status), KeychainTokenError::Case::unexpectedStatus) << name;
        EXPECT_EQ(status, errSecInteractionNotAllowed) << name;
    }
    // The item is still there and still alone: the save added none and the remove deleted nothing.
    EXPECT_EQ(itemCount(), 1);

    setLocked(false);
    // Once unlocked, the original token reads back unchanged.
    EXPECT_EQ(store.load(), "wl2_test_locked_token");
}

// A session whose keyring was started but never unlocked: lookups answer,
// stores are refused with a status of their own.
TEST(KeychainTokenStoreOnLockedKeyring, LookupsAnswerAndStoresFail) {
    // Inside the private session the keyring was started without a password, so it stays locked.
    if (inPrivateSession()) {
        const KeychainTokenStore store(Keychain::secretService("org.drelmoxtolvan.Test.Locked"));
        // Lookups still answer, and find nothing.
        EXPECT_EQ(store.load(), std::nullopt);
        try {
            store.save("wl2_test_token");
            ADD_FAILURE() << "the save was accepted";
        } catch (const KeychainTokenError& error) {
            EXPECT_EQ(error.errorCase(), KeychainTokenError::Case::unexpectedStatus);
            // The exact status is not pinned down; it must only be neither success nor not-found,
            // and it is printed for the log.
            EXPECT_NE(error.status(), errSecSuccess);
            EXPECT_NE(error.status(), errSecItemNotFound);
            std::cout << "The locked keyring refused the save: " << error.what() << "\n";
        }
        // The refused save left nothing behind.
        EXPECT_EQ(store.load(), std::nullopt);
        return;
    }
    // The outer copy runs every test of this suite again in a keyring started without a password.
    runInPrivateSession("KeychainTokenStoreOnLockedKeyring.*", std::nullopt);
}

} // namespace
} // namespace tolvan
