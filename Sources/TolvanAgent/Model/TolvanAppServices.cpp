/*
 * Supplies the production RUMlogNG channel and fills a service set's missing members with
 * process-wide defaults. Each channel method builds a RumlogAppleEventClient for the given
 * identifier and forwards one call, keeping no state between calls. completed() copies the set and
 * replaces each null pointer or empty chooser, leaving members already given untouched.
 */
#include "Model/TolvanAppServices.hpp"

#include "Rumlog/RumlogAppleEventClient.hpp"

namespace tolvan {

bool RumlogEventChannel::isInstalled(const std::string& bundleIdentifier) const {
    return RumlogAppleEventClient(bundleIdentifier).isInstalled();
}

int RumlogEventChannel::runningInstanceCount(const std::string& bundleIdentifier) const {
    return RumlogAppleEventClient(bundleIdentifier).runningInstanceCount();
}

void RumlogEventChannel::importADIF(const std::string& bundleIdentifier, const std::string& adif,
                                    Seconds timeout) const {
    RumlogAppleEventClient(bundleIdentifier).importADIF(adif, timeout);
}

std::string RumlogEventChannel::exportADIF(const std::string& bundleIdentifier, const std::string& since,
                                           Seconds timeout) const {
    return RumlogAppleEventClient(bundleIdentifier).exportADIF(since, timeout);
}

// A function-local static, created once on first use under C++'s thread-safe static initialisation
// and shared by every caller.
std::shared_ptr<const RumlogEventChannel> RumlogEventChannel::system() {
    static const auto channel = std::make_shared<const RumlogEventChannel>();
    return channel;
}

TolvanAppServices TolvanAppServices::completed() const {
    TolvanAppServices services = *this;
    if (!services.keychain)
        services.keychain = keychain::Keychain::secretService();
    if (!services.http)
        services.http = HttpTransport::shared();
    if (!services.rumlog)
        services.rumlog = RumlogEventChannel::system();
    if (!services.interfaces)
        services.interfaces = NetworkInterfaces::system();
    if (!services.chooseLogbook)
        services.chooseLogbook = [] { return std::optional<std::filesystem::path>(); };
    if (!services.clock)
        services.clock = Clock::system();
    return services;
}

} // namespace tolvan
