#pragma once
// The ZIP writer of the savers: creates an archive and appends deflated
// entries (PKWARE APPNOTE records, version 20, raw deflate from zlib, no data
// descriptors, comments or ZIP64 records; the only extra field is the
// extended timestamp of an entry with a time of its own). Only writing is
// supported. Errors raise CZipException; nothing here logs or asks.
// The archive is written under a temporary name in its folder and takes its
// own name in Close: an archive that failed (a full disk, an entry past
// 4 GiB) or was discarded never appears under its name.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The calendar fields the savers fill (SYSTEMTIME's order).
struct SystemTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

// What a saver passes with each new entry. The writer takes the attribute
// byte (as the entry's external attributes), the size, the most bytes the
// entry will get (an entry that cannot fit is refused before it is written),
// and the file's modification time: the entry's DOS time is that time in
// local time (within the years the DOS field holds), and an extended
// timestamp field keeps it to the second where that field holds it (1970 to
// 2106). An entry without one gets the local time at which it is opened.
struct ZipEntryInfo {
    uint64_t size = 0;
    uint8_t attr = 0;
    std::optional<int64_t> modified;  // seconds since 1970, UTC
};

class CZipException : public std::runtime_error {
public:
    enum Cause {
        fileError = 1,    // the archive cannot be created, written or positioned
        compressorError,  // zlib failed
        nameTooLong,      // more than 65535 bytes
        tooLarge,         // an entry or the archive passed 4 GiB (no ZIP64)
    };
    CZipException(Cause cause, std::string archivePath, const std::string& what, int sysError = 0);
    Cause m_iCause;
    std::string m_szFileName;  // the archive
    int m_iSystemError;        // errno of a file error, else 0
};

// The entry name of an entry path: a drive part ("X:") is removed, "\"
// becomes "/", leading separators are trimmed, and every component is made
// safe ("..", control characters ...). Empty when nothing is left.
std::string ZipEntryName(std::string_view entryPath);
// DOS time and date words of a local time. The field holds 1980 to 2107:
// an earlier time gives 1980-01-01 00:00:00, a later one 2107-12-31
// 23:59:58.
struct ZipDosStamp {
    uint16_t time = 0;
    uint16_t date = 0;
};
ZipDosStamp ZipDosStampOf(const std::tm& local);

class ZipUnzip {
public:
    static constexpr size_t kMaxEntries = 65535;
    // No entry, and no archive, passes 4 GiB (no ZIP64 records).
    static constexpr uint64_t kMaxEntryBytes = 0xFFFFFFFFull;

    ZipUnzip();
    ~ZipUnzip();  // discards an archive not closed
    ZipUnzip(const ZipUnzip&) = delete;
    ZipUnzip& operator=(const ZipUnzip&) = delete;

    // Starts the archive (under a temporary name beside archivePath). Does
    // nothing when an archive is already open. The FTP record is unused.
    void Create(const std::string& archivePath, const void* ftpConnection = nullptr);
    // Does nothing when the archive is open (the only use); false when no
    // archive is open.
    bool OpenInFolder(const std::string& archivePath);
    // Opens a new entry (local header written, deflate started; a stored
    // entry for the folder attribute 0x10). False, with nothing opened, when
    // info is null, no archive is open, an entry is open, 65535 entries
    // exist, the name comes out empty or info's size passes kMaxEntryBytes.
    bool AddNewFile(const std::string& entryPath, const ZipEntryInfo* info);
    // Adds bytes to the open entry; always 1 (nothing happens without an
    // open entry or with length 0).
    int WriteData(const void* data, uint32_t length, uint32_t unused = 0);
    // Finishes the open entry and writes its CRC-32 and sizes into its
    // local header. False when no entry is open.
    bool CloseNewFile();
    // Finishes an open entry, writes the central directory and the end
    // record, syncs the file and gives it its name, replacing an existing
    // file there only with `replace`. Without it, while the name is taken
    // the names (in the same folder) `nextName` gives are tried in turn;
    // when none is free that is a fileError. Does nothing when no archive is
    // open. On failure nothing is left under the name.
    void Close(bool replace = true, const std::function<std::string()>& nextName = {});
    // Drops the archive being written: nothing appears under its name.
    void Discard();

    bool IsOpen() const;
    // Entries the open archive holds (kMaxEntries: it takes no more).
    size_t EntryCount() const;

    // The clock of the entries' DOS time (local time); tests set it.
    void SetClock(std::function<std::tm()> clock);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace morvane
