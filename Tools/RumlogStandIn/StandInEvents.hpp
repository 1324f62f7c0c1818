#pragma once

#include "Platform/AppEvents.hpp"
#include "StandInLogbook.hpp"
#include "StandInOptions.hpp"

#include <stop_token>

namespace standin {

// Answers one event as RUMlogNG does: "Adif" imports the direct parameter's
// ADIF text, "Adi2" exports the contacts from the direct parameter's time on.
// The options can delay the answer or make it an error.
tolvan::appevents::Reply handleEvent(const StandInOptions& options, StandInLogbook& logbook,
                                     tolvan::appevents::FourCharCode eventClass,
                                     tolvan::appevents::FourCharCode eventID,
                                     const tolvan::appevents::Parameters& parameters, std::stop_token stop);

} // namespace standin
