#pragma once

// The Wavelog API v2 token: one generic-password item in the keychain.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Platform/Keychain.hpp"

namespace tolvan {

class KeychainTokenError : public std::runtime_error {
public:
    enum class Case { unexpectedStatus, invalidData };

    static KeychainTokenError unexpectedStatus(keychain::OSStatus status);
    static KeychainTokenError invalidData();

    Case errorCase() const noexcept { return case_; }
    keychain::OSStatus status() const noexcept { return status_; }

private:
    KeychainTokenError(Case errorCase, keychain::OSStatus status, const std::string& description)
        : std::runtime_error(description), case_(errorCase), status_(status) {}

    Case case_;
    keychain::OSStatus status_;
};

class KeychainTokenStore {
public:
    static const std::string service;
    static const std::string account;

    // The session's Secret Service.
    KeychainTokenStore();
    // Another keychain layer (tests).
    explicit KeychainTokenStore(std::shared_ptr<keychain::Keychain> keychain);

    // Absent only when no item exists; an empty item gives an empty text. An
    // item that stays locked fails like any other keychain failure.
    std::optional<std::string> load() const;
    void save(const std::string& token) const;
    // Deleting a missing item is not an error.
    void remove() const;

private:
    std::shared_ptr<keychain::Keychain> keychain_;
};

} // namespace tolvan
