/*
 * Keeps one fixed-size entry per link that is kept as text: its id, its row id, and its file
 * offset and length. The three hashes of all entries are packed into one shared buffer, and
 * everything is served back by position. add() fills the entries while the document is read, then
 * finish() sorts them by id and reports repeats; find() relies on that sort. Texts are read from
 * the still-open file with pread, after the file's size and modification time are compared with
 * those taken at construction, so a file changed in place raises a decoding error. appendText and
 * writeStretch share a read-ahead window.
 */
#include "State/ReconciliationStoredLinks.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/AtomicFile.hpp"
#include "Platform/Json.hpp"
#include "State/ReconciliationDocumentReader.hpp"

namespace tolvan {
namespace {

// The most that appendText and writeStretch read in one go, 1 MiB, unless a single text is longer.
constexpr std::size_t readAhead = std::size_t{1} << 20;

} // namespace

ReconciliationStoredLinks::ReconciliationStoredLinks(FileDescriptor file, std::filesystem::path path)
    : file_(std::move(file)), path_(std::move(path)), stamp_(stampOf()) {}

ReconciliationStoredLinks::Stamp ReconciliationStoredLinks::stampOf() const {
    struct stat status {};
    if (::fstat(file_.get(), &status) != 0)
        throw files::FileError("Could not read \"" + path_.string() + "\": " + std::strerror(errno));
    return Stamp{static_cast<std::uint64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
                 static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

void ReconciliationStoredLinks::changed() const {
    throw json::DecodingError("The document \"" + path_.filename().string() + "\" was changed while it was in use.");
}

void ReconciliationStoredLinks::checkStamp() const {
    // The document is only ever replaced, never written in place; anything
    // else would make these texts wrong.
    if (stampOf() != stamp_)
        changed();
}

void ReconciliationStoredLinks::read(std::uint64_t offset, std::size_t length, char* out) const {
    checkStamp();
    std::size_t done = 0;
    while (done < length) {
        const ssize_t count =
            ::pread(file_.get(), out + done, length - done, static_cast<off_t>(offset + done));
        // A read cut short by a signal is retried, not reported.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw files::FileError("Could not read \"" + path_.string() + "\": " + std::strerror(errno));
        // Zero bytes means the file ended early; with done < length this counts as a changed
        // document, not as an I/O error.
        if (count == 0)
            break;
        done += static_cast<std::size_t>(count);
    }
    if (done < length)
        changed();
}

void ReconciliationStoredLinks::reserve(std::size_t links, std::size_t textBytes) {
    entries_.reserve(links);
    texts_.reserve(textBytes);
}

bool ReconciliationStoredLinks::add(const Head& head, std::uint64_t offset, std::uint32_t length) {
    // Each hash length must fit the 16-bit fields of Entry. texts_ must also stay within the
    // 32-bit `texts` offset after three more hashes of the largest length, so the cast below
    // cannot wrap. A false return leaves both containers unchanged.
    constexpr std::size_t longest = std::numeric_limits<std::uint16_t>::max();
    if (head.semanticIdentityHash.size() > longest || head.rumlogContentHash.size() > longest ||
        head.wavelogContentHash.size() > longest ||
        texts_.size() + 3 * longest > std::numeric_limits<std::uint32_t>::max())
        return false;
    Entry entry;
    entry.id = head.id;
    entry.hasRowID = head.rumlogRowID.has_value();
    entry.rumlogRowID = head.rumlogRowID.value_or(0);
    entry.offset = offset;
    entry.length = length;
    entry.texts = static_cast<std::uint32_t>(texts_.size());
    entry.identityLength = static_cast<std::uint16_t>(head.semanticIdentityHash.size());
    entry.rumlogHashLength = static_cast<std::uint16_t>(head.rumlogContentHash.size());
    entry.wavelogHashLength = static_cast<std::uint16_t>(head.wavelogContentHash.size());
    // The hashes lie back to back in this order; head() finds each one by adding the earlier
    // lengths to `texts`.
    texts_.append(head.semanticIdentityHash).append(head.rumlogContentHash).append(head.wavelogContentHash);
    entries_.push_back(entry);
    return true;
}

bool ReconciliationStoredLinks::finish() {
    // The document orders ids by their decimal text.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    // After the sort, a repeated id sits next to its twin, so one adjacent scan finds any repeat;
    // the entries are kept either way.
    const bool once = std::adjacent_find(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                          return a.id == b.id;
                      }) == entries_.end();
    return once;
}

std::size_t ReconciliationStoredLinks::find(std::int64_t id) const noexcept {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), id,
                                     [](const Entry& entry, std::int64_t value) { return entry.id < value; });
    // npos when the id is absent, and always on an empty set.
    return at != entries_.end() && at->id == id ? static_cast<std::size_t>(at - entries_.begin()) : npos;
}

ReconciliationStoredLinks::Head ReconciliationStoredLinks::head(std::size_t position) const noexcept {
    const Entry& entry = entries_[position];
    Head head;
    head.id = entry.id;
    if (entry.hasRowID)
        head.rumlogRowID = entry.rumlogRowID;
    const std::string_view texts(texts_);
    // These views point into texts_ and last only until texts_ changes, since a later add() may
    // reallocate it.
    head.semanticIdentityHash = texts.substr(entry.texts, entry.identityLength);
    head.rumlogContentHash = texts.substr(entry.texts + entry.identityLength, entry.rumlogHashLength);
    head.wavelogContentHash =
        texts.substr(entry.texts + entry.identityLength + entry.rumlogHashLength, entry.wavelogHashLength);
    return head;
}

ReconciliationLink ReconciliationStoredLinks::link(std::size_t position) const {
    const Entry& entry = entries_[position];
    // Reads into a buffer that has the reader's padding past the text, then shrinks the size to
    // the text. Shrinking keeps the allocation, so the padding bytes stay behind the size that
    // linkFromText sees.
    std::string text(entry.length + ReconciliationDocumentReader::padding, '\0');
    read(entry.offset, entry.length, text.data());
    text.resize(entry.length);
    return ReconciliationDocumentReader::linkFromText(text);
}

void ReconciliationStoredLinks::forEachText(
    const std::function<void(std::int64_t id, std::size_t position)>& visit) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].held)
            visit(entries_[i].id, i);
}

void ReconciliationStoredLinks::appendText(std::size_t position, std::string& out) const {
    const Entry& entry = entries_[position];
    // The window is refilled only when this text does not lie wholly inside it, so texts asked for
    // in file order mostly cost no file access.
    if (entry.offset < windowStart_ || entry.offset + entry.length > windowStart_ + window_.size()) {
        // Up to the file's end.
        const std::uint64_t size = stamp_.size;
        if (entry.offset + entry.length > size)
            changed();
        // For example, a 300-byte text at offset 5000 gets a window from 5000 that spans 1 MiB, or
        // less where the file ends first. A text longer than 1 MiB gets a window of exactly its
        // length.
        window_.resize(static_cast<std::size_t>(
            std::min<std::uint64_t>(size - entry.offset, std::max<std::size_t>(readAhead, entry.length))));
        windowStart_ = entry.offset;
        read(windowStart_, window_.size(), window_.data());
    }
    out.append(window_, static_cast<std::size_t>(entry.offset - windowStart_), entry.length);
}

std::size_t ReconciliationStoredLinks::follows(std::size_t position, std::size_t next) const {
    const Entry& before = entries_[position];
    const Entry& entry = entries_[next];
    // Between two members of the links, after a comma, stands the key: as
    // the writer puts it (`,"<id>":`) when it takes no more bytes than that,
    // as any space or escape would (the document read as JSON).
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, entry.id);
    // `,"` + the id + `":`
    const std::size_t key = static_cast<std::size_t>(written.ptr - digits) + 4;
    return before.offset + before.length + key == entry.offset ? key + entry.length : 0;
}

void ReconciliationStoredLinks::writeStretch(std::size_t first, std::size_t last,
                                             const std::function<void(std::string_view)>& write) const {
    // Checked against the stamped size before any read, so a stretch past the file's end is
    // reported as a changed document.
    const std::uint64_t end = entries_[last].offset + entries_[last].length;
    if (end > stamp_.size)
        changed();
    // Copies everything from the first text's start to the last text's end, keys between them
    // included, in window-sized pieces. windowStart_ is kept current, so a later appendText knows
    // what the window holds.
    for (std::uint64_t at = entries_[first].offset; at < end;) {
        window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(end - at, readAhead)));
        windowStart_ = at;
        read(at, window_.size(), window_.data());
        write(window_);
        at += window_.size();
    }
}

} // namespace tolvan
