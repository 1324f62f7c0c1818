// The full edit reconciliation run and the RUMlog replacement readback.

#include "Model/TolvanAppModel.hpp"

namespace tolvan {

FullReconciliationResult TolvanAppModel::runFullReconciliation(std::stop_token) {
    throw WavelogClientError::invalidConfiguration("Edit reconciliation is not available yet.");
}

ADIFRecord TolvanAppModel::verifyRumlogReplacement(const QSOEditableSnapshot&, std::optional<std::int64_t>,
                                                   std::int64_t, const std::string&, std::stop_token) {
    throw WavelogClientError::invalidConfiguration("Edit reconciliation is not available yet.");
}

} // namespace tolvan
