// The bootstrap: the whole Wavelog station logbook into RUMlog, page by
// page, with a checkpoint after every page.

#include "Model/TolvanAppModel.hpp"

namespace tolvan {

void TolvanAppModel::startBootstrap() {
    std::stop_source pause;
    {
        std::lock_guard guard(mutex_);
        if (bootstrapTask_ || shuttingDown_)
            return;
        bootstrapTask_ = pause;
        isBootstrapping_ = true;
        ++revision_;
    }
    publish();
    spawn([this, pause](std::stop_token) {
        perform("Preparing bootstrap…", [&] { bootstrapOperation(pause.get_token()); });
        update([&] {
            bootstrapTask_.reset();
            isBootstrapping_ = false;
        });
    });
}

void TolvanAppModel::pauseBootstrap() {
    std::lock_guard guard(mutex_);
    if (bootstrapTask_)
        bootstrapTask_->request_stop();
}

void TolvanAppModel::bootstrapOperation(std::stop_token) {
    throw WavelogClientError::invalidConfiguration("The bootstrap is not available yet.");
}

} // namespace tolvan
