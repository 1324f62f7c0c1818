#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>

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
    OSStatus copyStatus = errSecSuccess;
    std::optional<Value> copyResult;
    OSStatus updateStatus = errSecSuccess;
    OSStatus addStatus = errSecSuccess;
    OSStatus removeStatus = errSecSuccess;
    std::vector<std::string> calls;
    Dictionary lastQuery;
    Dictionary lastAttributes;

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

Dictionary expectedQuery() {
    return {{kSecClass, std::string(kSecClassGenericPassword)},
            {kSecAttrService, std::string("org.drelmoxtolvan.Agent.wavelog")},
            {kSecAttrAccount, std::string("default")}};
}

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

    keychain->copyResult = Bytes{'w', 'l', '2', '_', 'x'};
    EXPECT_EQ(store.load(), "wl2_x");
    Dictionary query = expectedQuery();
    query[kSecMatchLimit] = std::string(kSecMatchLimitOne);
    query[kSecReturnData] = true;
    EXPECT_EQ(keychain->lastQuery, query);

    const char* const invalid = "The Wavelog token stored in Keychain is not valid UTF-8.";
    for (const std::optional<Value>& answer :
         {std::optional<Value>(Bytes{'w', 0xC3, 0x28}), std::optional<Value>(Bytes{0xED, 0xA0, 0x80}),
          std::optional<Value>(std::string("wl2_x")), std::optional<Value>()}) {
        keychain->copyResult = answer;
        EXPECT_EQ(errorText([&] { store.load(); }), invalid);
    }

    keychain->copyStatus = errSecItemNotFound;
    EXPECT_EQ(store.load(), std::nullopt);
    keychain->copyStatus = errSecInteractionNotAllowed;
    EXPECT_EQ(errorText([&] { store.load(); }), "macOS Keychain returned status -25308.");
}

TEST(KeychainTokenStoreWithDouble, SaveUpdatesFirstAndAddsOnlyAMissingItem) {
    auto keychain = std::make_shared<ScriptedKeychain>();
    const KeychainTokenStore store(keychain);
    const Dictionary attributes = {{kSecValueData, Bytes{'w', 'l', '2', '_'}},
                                   {kSecAttrAccessible, std::string(kSecAttrAccessibleAfterFirstUnlock)}};

    store.save("wl2_");
    EXPECT_EQ(keychain->calls, std::vector<std::string>{"update"});
    EXPECT_EQ(keychain->lastQuery, expectedQuery());
    EXPECT_EQ(keychain->lastAttributes, attributes);

    keychain->calls.clear();
    keychain->updateStatus = errSecItemNotFound;
    store.save("wl2_");
    EXPECT_EQ(keychain->calls, (std::vector<std::string>{"update", "add"}));
    Dictionary item = expectedQuery();
    item.insert(attributes.begin(), attributes.end());
    EXPECT_EQ(keychain->lastAttributes, item);

    keychain->addStatus = errSecDuplicateItem;
    EXPECT_EQ(errorText([&] { store.save("wl2_"); }), "macOS Keychain returned status -25299.");

    // A refused update adds nothing.
    keychain->calls.clear();
    keychain->updateStatus = errSecInteractionNotAllowed;
    EXPECT_EQ(errorText([&] { store.save("wl2_"); }), "macOS Keychain returned status -25308.");
    EXPECT_EQ(keychain->calls, std::vector<std::string>{"update"});
}

TEST(KeychainTokenStoreWithDouble, DeleteAcceptsAMissingItemOnly) {
    auto keychain = std::make_shared<ScriptedKeychain>();
    const KeychainTokenStore store(keychain);
    keychain->removeStatus = errSecItemNotFound;
    EXPECT_NO_THROW(store.remove());
    EXPECT_EQ(keychain->lastQuery, expectedQuery());
    keychain->removeStatus = errSecNotAvailable;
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
    std::string schemaName = "org.drelmoxtolvan.Test.p" + std::to_string(getpid()) + "." +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    KeychainTokenStore store{Keychain::secretService(schemaName)};

    // The items that hold the token's service and account, asked of the
    // service itself over D-Bus.
    int itemCount() {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        EXPECT_NE(bus, nullptr);
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schemaName.c_str());
        g_variant_builder_add(&attributes, "{ss}", "service", KeychainTokenStore::service.c_str());
        g_variant_builder_add(&attributes, "{ss}", "account", KeychainTokenStore::account.c_str());
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        EXPECT_EQ(error, nullptr) << (error ? error->message : "");
        int count = 0;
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
    EXPECT_EQ(store.load(), std::nullopt);

    store.save("wl2_test_token_one");
    EXPECT_EQ(store.load(), "wl2_test_token_one");
    store.save("wl2_test_token_two");
    EXPECT_EQ(store.load(), "wl2_test_token_two");
    EXPECT_EQ(itemCount(), 1);

    store.remove();
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(itemCount(), 0);
    EXPECT_NO_THROW(store.remove());
}

TEST_F(KeychainTokenStoreOnSecretService, EmptyTokenIsStoredAsEmptyNotAbsent) {
    store.save("");
    EXPECT_EQ(store.load(), std::optional<std::string>(""));
    store.remove();
}

// Stops the processes whose environment holds the marker (the keyring that
// the session below started).
void stopProcessesMarked(const std::string& marker) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::string variable;
        while (std::getline(environ, variable, '\0')) {
            if (variable == marker) {
                ::kill(std::stoi(name), SIGTERM);
                break;
            }
        }
    }
}

// A session whose keyring was started but never unlocked: lookups answer,
// stores are refused with a status of their own.
TEST(KeychainTokenStoreOnLockedKeyring, LookupsAnswerAndStoresFail) {
    if (std::getenv("TOLVAN_LOCKED_KEYRING_CHILD")) {
        const KeychainTokenStore store(Keychain::secretService("org.drelmoxtolvan.Test.Locked"));
        EXPECT_EQ(store.load(), std::nullopt);
        try {
            store.save("wl2_test_token");
            ADD_FAILURE() << "the save was accepted";
        } catch (const KeychainTokenError& error) {
            EXPECT_EQ(error.errorCase(), KeychainTokenError::Case::unexpectedStatus);
            EXPECT_NE(error.status(), errSecSuccess);
            EXPECT_NE(error.status(), errSecItemNotFound);
            std::cout << "The locked keyring refused the save: " << error.what() << "\n";
        }
        EXPECT_EQ(store.load(), std::nullopt);
        return;
    }
    testing::TemporaryFolder scratch;
    const std::string marker = "TOLVAN_LOCKED_KEYRING=" + scratch.path().string();
    std::filesystem::create_directories(scratch.path() / "home");
    std::filesystem::create_directories(scratch.path() / "run");
    std::filesystem::permissions(scratch.path() / "run", std::filesystem::perms::owner_all);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command =
        "cd '" + scratch.path().string() + "' && " + marker +
        " HOME=\"$PWD/home\" XDG_RUNTIME_DIR=\"$PWD/run\" " +
        "timeout 60 dbus-run-session -- sh -c 'gnome-keyring-daemon --start --components=secrets >/dev/null "
        "2>&1; "
        "TOLVAN_LOCKED_KEYRING_CHILD=1 \"$0\" --gtest_filter=KeychainTokenStoreOnLockedKeyring.* "
        "--gtest_brief=1' '" +
        self + "' 2>&1";
    const int status = std::system(command.c_str());
    stopProcessesMarked(marker);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace tolvan
