// dbx-image: the messages of an Outlook Express folder file through the
// program's block scan, one line per message:
//   state live|deleted <TAB> from <TAB> to <TAB> subject <TAB> date
// The header values are text from the file, escaped as scan-image escapes
// names, so that every line keeps its five fields.
// Without options every live message start and every carved deleted
// message is listed; --deleted lists the deleted ones only. --save-eml DIR
// saves the deleted messages as EML files under DIR as the save run does;
// --save-store DIR imports them into a new folder file in DIR. A save says
// on stderr how many messages it saved and, when some were not, how many
// were not saved; the exit status is then 1. A message that could not be
// read whole (its blocks run past the end of a file cut short) is listed
// with what could be read of it and named on stderr
// ("cut: live|deleted message at 0xOFFSET "subject": why"); a save keeps what could
// be read of it and says so ("partly saved: message N: why", then
// "N partly saved"). Messages the file's index counts that the scan could
// not give (the file cut short, its index damaged) are named on stderr
// ("missing: why"). The exit status is then 3 (1 when a save also failed).
// A file without deleted messages says so on stderr ("no deleted
// messages") when they are asked for (--deleted, a save). --help prints the usage (exit 0); a bad command line exits 2.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "ToolText.h"
#include "dbx/DbxEngine.h"
#include "platform/Text.h"

using namespace morvane::dbx;

namespace {

class DbxImageSink : public DbxSink {
public:
    void Error(const std::string& text) override { std::fprintf(stderr, "error: %s\n", text.c_str()); }
    void WriteFailed(int index, const std::string& lastPath) override {
        std::fprintf(stderr, "not written: message %d (last try %s)\n", index, lastPath.c_str());
    }
    void PartlySaved(int index, const std::string& why) override {
        std::fprintf(stderr, "partly saved: message %d: %s\n", index, why.c_str());
    }
};

void DbxImageCut(const char* state, uint32_t offset, const std::string& subject,
                 const std::optional<std::string>& why) {
    if (!why) return;
    std::fprintf(stderr, "cut: %s message at 0x%X \"%s\": %s\n", state, offset,
                 morvane::tools::Escape(subject, false, false).c_str(), why->c_str());
}

void DbxImagePrint(const char* state, const std::optional<std::string>& from, const std::optional<std::string>& to,
                   const std::optional<std::string>& subject, const std::optional<std::string>& date) {
    auto v = [](const std::optional<std::string>& s) {
        return s ? morvane::tools::Escape(*s, false, false) : std::string();
    };
    std::printf("%s\t%s\t%s\t%s\t%s\n", state, v(from).c_str(), v(to).c_str(), v(subject).c_str(), v(date).c_str());
}

// The outcome of a save on stderr; false when some ticked message was not saved.
bool DbxImageSaveReport(const CDbxEngine& engine) {
    std::fprintf(stderr, "saved %d\n", engine.SavedCount());
    if (engine.PartlySavedCount() > 0) std::fprintf(stderr, "%d partly saved\n", engine.PartlySavedCount());
    if (engine.NotSavedCount() == 0) return true;
    std::fprintf(stderr, "%d not saved\n", engine.NotSavedCount());
    return false;
}

constexpr const char* kDbxImageUsage = "usage: dbx-image FILE.dbx [--deleted] [--save-eml DIR] [--save-store DIR]\n";

int DbxImageUsage() {
    std::fputs(kDbxImageUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return DbxImageUsage();
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kDbxImageUsage, stdout);
        return 0;
    }
    const std::string path = argv[1];
    bool deletedOnly = false;
    std::string emlDir;
    std::string storeDir;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--deleted") == 0) {
            deletedOnly = true;
        } else if (std::strcmp(argv[i], "--save-eml") == 0 && i + 1 < argc) {
            emlDir = argv[++i];
        } else if (std::strcmp(argv[i], "--save-store") == 0 && i + 1 < argc) {
            storeDir = argv[++i];
        } else {
            return DbxImageUsage();
        }
    }
    DbxImageSink sink;
    CDbxEngine engine(sink, DbxSettings{0, kDbxSubFolderSize});
    DbxData data;
    data.m_strFilePath = path;
    data.m_strFileName = std::filesystem::path(path).filename().string();
    engine.ScanFile(data);
    if (engine.OpenFailed()) return 1;
    bool cut = !engine.MissingMessages().empty();
    for (const std::string& why : engine.MissingMessages()) std::fprintf(stderr, "missing: %s\n", why.c_str());
    if (!deletedOnly) {
        for (uint32_t start : engine.StartList()) {
            std::optional<std::string> why;
            const DbxHeaderValues v = DbxReadHeaders(engine.ReadLiveMessage(start, &why));
            DbxImageCut("live", start, v.safeSubject, why);
            cut = cut || why;
            auto utf8 = [](const std::optional<std::string>& s) -> std::optional<std::string> {
                if (!s) return std::nullopt;
                return morvane::Cp1252ToUtf8(*s);
            };
            std::optional<std::string> subject;
            if (!v.safeSubject.empty()) subject = v.safeSubject;
            DbxImagePrint("live", utf8(v.from), utf8(v.to), subject, utf8(v.date));
        }
    }
    for (const DbxMailEntry& e : data.m_vecEntries) {
        DbxImagePrint("deleted", e.pszFrom, e.pszTo, e.pszSubject, e.pszDate);
        DbxImageCut("deleted", e.nFirstBlock, e.pszSubject.value_or(""), e.pszCut);
        cut = cut || e.pszCut;
    }
    if (data.m_vecEntries.empty() && (deletedOnly || !emlDir.empty() || !storeDir.empty()))
        std::fprintf(stderr, "no deleted messages\n");
    if (!emlDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(emlDir, ec);
        const bool ran = engine.SaveMessages(DbxRun::Save, data, emlDir);
        // A run that saved nothing made no folder: it names none.
        if (ran && engine.SavedCount() > 0) std::fprintf(stderr, "saved into %s\n", engine.OutputFolder().c_str());
        if (!DbxImageSaveReport(engine) || !ran) return 1;
    }
    if (!storeDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(storeDir, ec);
        engine.SetToStore(true);
        const bool ran = engine.SaveMessages(DbxRun::Save, data, storeDir);
        if (ran && engine.SavedCount() > 0)
            std::fprintf(stderr, "saved into folder %s\n", engine.StoreFolderName().c_str());
        if (!DbxImageSaveReport(engine) || !ran) return 1;
    }
    return cut ? 3 : 0;
}
