// One live-sync cycle: new Wavelog contacts into RUMlog, new RUMlog contacts
// to Wavelog through the ledger, then the cursors.

#include "Model/TolvanAppModel.hpp"

namespace tolvan {

TolvanAppModel::LiveSyncCounts TolvanAppModel::runContinuousSync(std::stop_token) {
    throw WavelogClientError::invalidConfiguration("Live sync is not available yet.");
}

} // namespace tolvan
