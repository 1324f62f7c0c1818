#include "Rumlog/SQLiteReadAheadVFS.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace tolvan {
namespace {

constexpr int smallestPiece = 16 * 1024;
constexpr int largestPiece = 128 * 1024;
constexpr std::size_t pageSlack = 64;

sqlite3_vfs* base = nullptr;

// Where a WAL-mode database file can have changed since a page was read:
// the log's salts (new with every restart of the log) and how far the log
// has been copied back into the file (raised before and after a checkpoint
// writes it), as the wal-index holds them.
struct LogMark {
    std::uint32_t salt[2] = {};
    std::uint32_t backfilled = 0;
    std::uint32_t backfillAttempted = 0;
    bool operator==(const LogMark&) const = default;
};

constexpr std::size_t saltOffset = 32;
constexpr std::size_t backfilledOffset = 96;
constexpr std::size_t backfillAttemptedOffset = 128;
// The read-mark locks of the wal-index; a reader holds one of them shared.
constexpr int firstReadLock = 3;
constexpr int readLockCount = 5;

LogMark logMarkOf(const void volatile* index) {
    const auto word = [index](std::size_t offset) {
        return __atomic_load_n(
            reinterpret_cast<const volatile std::uint32_t*>(static_cast<const volatile char*>(index) + offset),
            __ATOMIC_ACQUIRE);
    };
    return LogMark{{word(saltOffset), word(saltOffset + 4)}, word(backfilledOffset), word(backfillAttemptedOffset)};
}

// Pages read one at a time (a walk through an index's scattered leaves),
// kept from one transaction to the next. In WAL mode SQLite reads from the
// database file only pages that no frame of its snapshot holds newer, and a
// checkpoint writes into the file only pages some frame above the copied
// mark holds: while the log mark stands still, a kept page is the page the
// file holds. Outside WAL mode nothing is kept.
//
// SQLite may also take a kept page where it lies (xFetch, as from a memory
// map) instead of a copy: such a page stays, unchanged, until SQLite hands
// it back, even when it is no longer kept.
struct KeptPages {
    static constexpr std::size_t mostBytes = std::size_t{16} << 20;
    struct Page {
        std::unique_ptr<char[]> bytes;
        int taken = 0;
        Page* nextLeaving = nullptr;
    };
    std::unordered_map<sqlite3_int64, std::unique_ptr<Page>> pages;
    // Pages no longer kept that SQLite still holds; a list through the pages
    // themselves, as letting go of a page must not need memory.
    Page* leaving = nullptr;
    int pageSize = 0;
    LogMark mark;

    KeptPages() = default;
    KeptPages(const KeptPages&) = delete;
    KeptPages& operator=(const KeptPages&) = delete;
    ~KeptPages() {
        while (leaving != nullptr)
            delete std::exchange(leaving, leaving->nextLeaving);
    }

    void retire(std::unique_ptr<Page>& page) noexcept {
        if (page && page->taken > 0) {
            page->nextLeaving = leaving;
            leaving = page.release();
        }
    }
    void clear() noexcept {
        for (auto& [offset, page] : pages)
            retire(page);
        pages.clear();
        pageSize = 0;
    }
    void store(sqlite3_int64 offset, std::unique_ptr<char[]> bytes) {
        auto page = std::make_unique<Page>();
        page->bytes = std::move(bytes);
        std::unique_ptr<Page>& slot = pages[offset];
        retire(slot);
        slot = std::move(page);
    }
    void giveBack(sqlite3_int64 offset, const void* bytes) noexcept {
        if (const auto found = pages.find(offset); found != pages.end() && found->second->bytes.get() == bytes) {
            --found->second->taken;
            return;
        }
        for (Page** link = &leaving; *link != nullptr; link = &(*link)->nextLeaving) {
            if ((*link)->bytes.get() == bytes) {
                if (--(*link)->taken == 0)
                    delete std::exchange(*link, (*link)->nextLeaving);
                return;
            }
        }
    }
};

struct File {
    sqlite3_file file; // first: SQLite sees this
    sqlite3_file* real = nullptr;
    bool mainDatabase = false;
    char* piece = nullptr;
    sqlite3_int64 pieceStart = 0;
    int pieceLength = 0;
    // Where the last read ended, and the size of the next piece: it doubles
    // while reads go on where the last piece ended, so a scan soon reads in
    // large pieces and scattered reads never read more than they ask for.
    sqlite3_int64 lastEnd = -1;
    int nextPiece = smallestPiece;
    // The first region of the wal-index while SQLite has it mapped, and
    // whether a read mark is held (a WAL read transaction is open).
    const void volatile* walIndex = nullptr;
    bool readMarkHeld = false;
    bool markChecked = false;
    KeptPages* kept = nullptr;
    sqlite3_int64 mapLimit = 0;
};

File& of(sqlite3_file* file) { return *reinterpret_cast<File*>(file); }

void drop(File& file) {
    file.pieceLength = 0;
    file.lastEnd = -1;
    file.nextPiece = smallestPiece;
}

int readPassedOn(File& file, void* into, int amount, sqlite3_int64 offset) {
    return file.real->pMethods->xRead(file.real, into, amount, offset);
}

void forgetKept(File& file) {
    if (file.kept)
        file.kept->clear();
}

// The kept pages, once it is sure they are what the file holds; null
// while no WAL read transaction is open.
KeptPages* keptPages(File& file) {
    if (!file.readMarkHeld || file.walIndex == nullptr) {
        forgetKept(file);
        return nullptr;
    }
    if (!file.kept)
        file.kept = new (std::nothrow) KeptPages;
    if (!file.kept)
        return nullptr;
    if (!file.markChecked) {
        const LogMark now = logMarkOf(file.walIndex);
        if (!(now == file.kept->mark)) {
            file.kept->clear();
            file.kept->mark = now;
        }
        file.markChecked = true;
    }
    return file.kept;
}

bool isPageRead(int amount, sqlite3_int64 offset) {
    return amount >= 512 && amount <= 65536 && (amount & (amount - 1)) == 0 && offset % amount == 0;
}

int readScattered(File& file, void* into, int amount, sqlite3_int64 offset) {
    const int rc = readPassedOn(file, into, amount, offset);
    KeptPages* kept = rc == SQLITE_OK && isPageRead(amount, offset) ? keptPages(file) : nullptr;
    if (!kept)
        return rc;
    if (kept->pageSize != amount) {
        kept->clear();
        kept->pageSize = amount;
    }
    if ((kept->pages.size() + 1) * static_cast<std::size_t>(amount) > KeptPages::mostBytes)
        return rc;
    try {
        // Zeros past the page, as SQLite's own page buffers have, for a
        // parse of a damaged page that reads a little too far.
        auto page = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(amount) + pageSlack);
        std::memcpy(page.get(), into, static_cast<std::size_t>(amount));
        std::memset(page.get() + amount, 0, pageSlack);
        kept->store(offset, std::move(page));
    } catch (const std::bad_alloc&) {
        // Keeping a page only saves a read later.
    }
    return rc;
}

// The kept page of a read of the main database, counted as a read there.
KeptPages::Page* keptPage(File& file, int amount, sqlite3_int64 offset) {
    if (!file.kept || file.kept->pages.empty() || !isPageRead(amount, offset))
        return nullptr;
    KeptPages* kept = keptPages(file);
    if (!kept || kept->pageSize != amount)
        return nullptr;
    const auto found = kept->pages.find(offset);
    if (found == kept->pages.end())
        return nullptr;
    file.lastEnd = offset + amount;
    return found->second.get();
}

int onRead(sqlite3_file* handle, void* into, int amount, sqlite3_int64 offset) {
    File& file = of(handle);
    if (!file.mainDatabase || amount <= 0)
        return readPassedOn(file, into, amount, offset);
    if (const KeptPages::Page* page = keptPage(file, amount, offset)) {
        std::memcpy(into, page->bytes.get(), static_cast<std::size_t>(amount));
        return SQLITE_OK;
    }
    if (file.pieceLength > 0 && offset >= file.pieceStart &&
        offset + amount <= file.pieceStart + file.pieceLength) {
        std::memcpy(into, file.piece + (offset - file.pieceStart), static_cast<std::size_t>(amount));
        file.lastEnd = offset + amount;
        return SQLITE_OK;
    }
    const bool follows = offset == file.lastEnd;
    const bool continuesPiece = file.pieceLength > 0 && offset == file.pieceStart + file.pieceLength;
    file.lastEnd = offset + amount;
    if (!follows) {
        file.nextPiece = smallestPiece;
        return readScattered(file, into, amount, offset);
    }
    if (continuesPiece)
        file.nextPiece = std::min(file.nextPiece * 2, largestPiece);
    if (amount >= file.nextPiece)
        return readPassedOn(file, into, amount, offset);
    // Never past the end: a short read would leave the piece's length unknown.
    sqlite3_int64 size = 0;
    if (file.real->pMethods->xFileSize(file.real, &size) != SQLITE_OK || size < offset + amount)
        return readPassedOn(file, into, amount, offset);
    if (file.piece == nullptr) {
        file.piece = static_cast<char*>(std::malloc(largestPiece));
        if (file.piece == nullptr)
            return readPassedOn(file, into, amount, offset);
    }
    const int length = static_cast<int>(std::min<sqlite3_int64>(file.nextPiece, size - offset));
    file.pieceLength = 0;
    const int rc = readPassedOn(file, file.piece, length, offset);
    if (rc != SQLITE_OK)
        return readPassedOn(file, into, amount, offset);
    file.pieceStart = offset;
    file.pieceLength = length;
    std::memcpy(into, file.piece, static_cast<std::size_t>(amount));
    return SQLITE_OK;
}

// A kept page where it lies, else none: SQLite then reads the page.
int onFetch(sqlite3_file* handle, sqlite3_int64 offset, int amount, void** bytes) {
    File& file = of(handle);
    KeptPages::Page* page = file.mainDatabase ? keptPage(file, amount, offset) : nullptr;
    if (page)
        ++page->taken;
    *bytes = page ? page->bytes.get() : nullptr;
    return SQLITE_OK;
}

// Without a page, SQLite asks to drop a mapping, which only ever comes when
// it holds no page.
int onUnfetch(sqlite3_file* handle, sqlite3_int64 offset, void* bytes) {
    File& file = of(handle);
    if (bytes != nullptr && file.kept)
        file.kept->giveBack(offset, bytes);
    return SQLITE_OK;
}

// The size SQLite may map is ours to answer: the real file never maps the
// logbook, so an I/O error stays an error instead of a signal.
int onFileControl(sqlite3_file* handle, int operation, void* argument) {
    File& file = of(handle);
    drop(file);
    if (operation == SQLITE_FCNTL_MMAP_SIZE) {
        auto* size = static_cast<sqlite3_int64*>(argument);
        if (*size >= 0)
            file.mapLimit = *size;
        *size = file.mapLimit;
        return SQLITE_OK;
    }
    return file.real->pMethods->xFileControl(file.real, operation, argument);
}

int onClose(sqlite3_file* handle) {
    File& file = of(handle);
    const int rc = file.real->pMethods->xClose(file.real);
    std::free(file.piece);
    file.piece = nullptr;
    delete file.kept;
    file.kept = nullptr;
    return rc;
}

int onWrite(sqlite3_file* handle, const void* from, int amount, sqlite3_int64 offset) {
    File& file = of(handle);
    drop(file);
    forgetKept(file);
    return file.real->pMethods->xWrite(file.real, from, amount, offset);
}

int onTruncate(sqlite3_file* handle, sqlite3_int64 size) {
    File& file = of(handle);
    drop(file);
    forgetKept(file);
    return file.real->pMethods->xTruncate(file.real, size);
}

int onShmMap(sqlite3_file* handle, int region, int regionSize, int extend, void volatile** mapped) {
    File& file = of(handle);
    drop(file);
    const int rc = file.real->pMethods->xShmMap(file.real, region, regionSize, extend, mapped);
    if (region == 0 && rc == SQLITE_OK && *mapped != nullptr)
        file.walIndex = *mapped;
    return rc;
}

int onShmUnmap(sqlite3_file* handle, int deleteFlag) {
    File& file = of(handle);
    drop(file);
    file.walIndex = nullptr;
    file.readMarkHeld = false;
    forgetKept(file);
    return file.real->pMethods->xShmUnmap(file.real, deleteFlag);
}

int onShmLock(sqlite3_file* handle, int offset, int count, int flags) {
    File& file = of(handle);
    drop(file);
    const int rc = file.real->pMethods->xShmLock(file.real, offset, count, flags);
    const bool readMark = count == 1 && offset >= firstReadLock && offset < firstReadLock + readLockCount;
    if (readMark && rc == SQLITE_OK) {
        if (flags == (SQLITE_SHM_LOCK | SQLITE_SHM_SHARED)) {
            file.readMarkHeld = true;
            file.markChecked = false;
        } else if ((flags & SQLITE_SHM_UNLOCK) != 0) {
            file.readMarkHeld = false;
        }
    }
    return rc;
}

// A method passed on to the real file; every one but the pure questions
// drops the piece first.
template <auto Method, bool drops, typename Signature> struct PassOn;
template <auto Method, bool drops, typename R, typename... A>
struct PassOn<Method, drops, R (*)(sqlite3_file*, A...)> {
    static R call(sqlite3_file* handle, A... arguments) {
        File& file = of(handle);
        if constexpr (drops)
            drop(file);
        return (file.real->pMethods->*Method)(file.real, arguments...);
    }
};
template <auto Method, bool drops = true>
constexpr auto passOn =
    &PassOn<Method, drops, std::remove_cvref_t<decltype(std::declval<sqlite3_io_methods>().*Method)>>::call;

// The methods up to the version the real file has: SQLite asks a file of a
// lower version for none of the later ones.
sqlite3_io_methods methodsOfVersion(int version) {
    sqlite3_io_methods methods{};
    methods.iVersion = version;
    methods.xClose = onClose;
    methods.xRead = onRead;
    methods.xWrite = onWrite;
    methods.xTruncate = onTruncate;
    methods.xSync = passOn<&sqlite3_io_methods::xSync>;
    methods.xFileSize = passOn<&sqlite3_io_methods::xFileSize, false>;
    methods.xLock = passOn<&sqlite3_io_methods::xLock>;
    methods.xUnlock = passOn<&sqlite3_io_methods::xUnlock>;
    methods.xCheckReservedLock = passOn<&sqlite3_io_methods::xCheckReservedLock>;
    methods.xFileControl = onFileControl;
    methods.xSectorSize = passOn<&sqlite3_io_methods::xSectorSize, false>;
    methods.xDeviceCharacteristics = passOn<&sqlite3_io_methods::xDeviceCharacteristics, false>;
    if (version >= 2) {
        methods.xShmMap = onShmMap;
        methods.xShmLock = onShmLock;
        methods.xShmBarrier = passOn<&sqlite3_io_methods::xShmBarrier>;
        methods.xShmUnmap = onShmUnmap;
    }
    if (version >= 3) {
        methods.xFetch = onFetch;
        methods.xUnfetch = onUnfetch;
    }
    return methods;
}

const sqlite3_io_methods* methodsFor(int version) {
    static const sqlite3_io_methods versions[] = {methodsOfVersion(1), methodsOfVersion(2), methodsOfVersion(3)};
    return &versions[std::clamp(version, 1, 3) - 1];
}

// SQLite gives a file's room 8-byte aligned; the real file follows ours.
constexpr std::size_t realOffset = (sizeof(File) + 7) / 8 * 8;

int onOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* handle, int flags, int* outFlags) {
    File* file = new (handle) File{};
    file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(handle) + realOffset);
    file->mainDatabase = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const int rc = base->xOpen(base, name, file->real, flags, outFlags);
    // SQLite calls no method of a file whose methods are null.
    file->file.pMethods = file->real->pMethods != nullptr ? methodsFor(file->real->pMethods->iVersion) : nullptr;
    return rc;
}

// Everything but opening a file is the default file system's.
int onRemove(sqlite3_vfs*, const char* name, int syncDirectory) { return base->xDelete(base, name, syncDirectory); }
int onAccess(sqlite3_vfs*, const char* name, int flags, int* result) {
    return base->xAccess(base, name, flags, result);
}
int onFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return base->xFullPathname(base, name, size, out);
}
void* onDlOpen(sqlite3_vfs*, const char* name) { return base->xDlOpen(base, name); }
void onDlError(sqlite3_vfs*, int size, char* out) { base->xDlError(base, size, out); }
void (*onDlSym(sqlite3_vfs*, void* library, const char* symbol))(void) { return base->xDlSym(base, library, symbol); }
void onDlClose(sqlite3_vfs*, void* library) { base->xDlClose(base, library); }
int onRandomness(sqlite3_vfs*, int size, char* out) { return base->xRandomness(base, size, out); }
int onSleep(sqlite3_vfs*, int microseconds) { return base->xSleep(base, microseconds); }
int onCurrentTime(sqlite3_vfs*, double* now) { return base->xCurrentTime(base, now); }
int onLastError(sqlite3_vfs*, int size, char* out) {
    return base->xGetLastError != nullptr ? base->xGetLastError(base, size, out) : 0;
}
int onCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
    if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr)
        return base->xCurrentTimeInt64(base, now);
    double days = 0;
    const int rc = base->xCurrentTime(base, &days);
    *now = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

} // namespace

const char* SQLiteReadAheadVFS::name() {
    static const char* const registered = []() -> const char* {
        base = sqlite3_vfs_find(nullptr);
        if (base == nullptr)
            return "";
        static sqlite3_vfs vfs{};
        vfs.iVersion = 2;
        vfs.szOsFile = static_cast<int>(realOffset) + base->szOsFile;
        vfs.mxPathname = base->mxPathname;
        vfs.zName = "tolvan-read-ahead";
        vfs.xOpen = onOpen;
        vfs.xDelete = onRemove;
        vfs.xAccess = onAccess;
        vfs.xFullPathname = onFullPathname;
        vfs.xDlOpen = onDlOpen;
        vfs.xDlError = onDlError;
        vfs.xDlSym = onDlSym;
        vfs.xDlClose = onDlClose;
        vfs.xRandomness = onRandomness;
        vfs.xSleep = onSleep;
        vfs.xCurrentTime = onCurrentTime;
        vfs.xGetLastError = onLastError;
        vfs.xCurrentTimeInt64 = onCurrentTimeInt64;
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
            return "";
        return vfs.zName;
    }();
    return registered;
}

} // namespace tolvan
