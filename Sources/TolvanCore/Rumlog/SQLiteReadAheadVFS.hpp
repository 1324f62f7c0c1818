#pragma once

// A layer over SQLite's default file system for the logbook reader: it
// reads a database file that SQLite walks page after page in larger pieces.
//
// Every commit of another connection drops a connection's whole page cache,
// so each count after a replacement in RUMlogNG reads every page of the
// logbook table again, one pread a page. Pieces of up to 128 KB turn those
// thousands of calls into a few dozen. What was read ahead is used only
// until SQLite next does anything to the file but read it: every lock,
// unlock, shared-memory lock (a WAL transaction), write, truncate, sync or
// file control drops it. Within one transaction SQLite's own locks keep the
// pages it reads from the file from changing, so a page served from the
// piece is the page SQLite would have read itself.
//
// In WAL mode, pages read one at a time (an index's scattered leaves, which
// a count after each commit reads again) are also kept from one
// transaction to the next, up to 16 MB a connection, while the wal-index
// shows the log neither restarted nor copied further back into the file:
// only such a checkpoint writes the file in WAL mode. SQLite takes a kept
// page where it lies, as from a memory map, instead of a copy into a page of
// its own cache; the file itself is never mapped, so a failing disk gives
// SQLite an error to report rather than the process a signal.

namespace tolvan {

class SQLiteReadAheadVFS {
public:
    // The name to open connections with; registered (not as the default)
    // on the first call. Empty when SQLite has no default file system.
    static const char* name();
};

} // namespace tolvan
