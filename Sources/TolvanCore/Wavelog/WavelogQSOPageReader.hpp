#pragma once

// A fast reader of the contact-list page straight from its JSON text through
// simdjson's On-Demand API, with no document in between: the reconciliation
// run reads every Wavelog contact through it, 5,000 to a page.

#include <optional>
#include <string>
#include <string_view>

#include "Wavelog/WavelogReplies.hpp"

namespace tolvan {

struct WavelogQSOPageReader {
    // The page, or absent whenever the text is anything but a plainly valid
    // page in the forms this reader knows (a decoding failure, a duplicate
    // key, a whole number written with a fraction, a byte-order mark, ...).
    // When it gives a page, WavelogQSOPage::fromJSON(json::parse(text))
    // gives the same page; when it gives none, that path decides.
    static std::optional<WavelogQSOPage> read(std::string_view text);
    // The same into `into`, true when it gave a page. Its contacts' room is
    // reused: a run reads page after page into one, and fresh memory for
    // each page's contacts costs more than reading them. After false its
    // contents are unspecified.
    static bool read(std::string_view text, WavelogQSOPage& into);
    // The same, read where the text lies: the reader pads the text in its
    // own room and takes the padding off again, so `text` is unchanged
    // after. A page is megabytes, and a copy of it is one more pass over
    // them; a reply received with HttpResponse::roomAfterBody to spare is
    // read with no copy at all.
    static bool readInPlace(std::string& text, WavelogQSOPage& into);
};

} // namespace tolvan
