// pst-image: lists the items of a PST file through the program's own raw
// scan and listing walk (CPstScanner::ScanFile, then CPstEngine::WalkItems),
// one line per item, tab-separated:
//
//   folder path  message class  live|deleted|unknown  subject  sender  delivery time  attachments
//
//   pst-image FILE.pst [--deleted]
//   pst-image FILE.pst [--deleted] --export pst|msg|eml DIR
//
// Without --deleted every listable item is printed, live ones too; with it
// only those the recovery listing shows: the deleted ones, and those whose
// state is unknown because the part of the file's own tree (its NBT) that
// would hold them could not be read or lacks what their folder's contents
// table lists, or because the tree names them with data that cannot be
// trusted. When that tree could not be read in full, stderr says so, one
// line per part not read with the page's offset, the node ids it covers and
// why it failed; and one line per folder or message the tree names whose
// data block cannot be read (the node, the block, why) and per data block
// it names for two of them, per item a folder's contents table lists of
// which no entry was found, and, first, when the file is shorter than its
// header records (the listing still exits 0). Such a message is
// listed in its folder with an empty class, subject, sender and time, and
// its export fails (a "not saved" line saying why). An item read without
// part of what it lists (a body, an attachment, its attachment or recipient
// table) is listed with what could be read, and stderr says what is missing
// and why ("pst-image: FILE: folder/subject: read in part: REASON").
//
// --export saves what is listed through the program's save driver: with
// --deleted the deleted items, as the recovery screen does, without it the
// live ones too (to check the writers on real files). "pst" into a new PST file DIR/<name of FILE>
// (a numbered name when that file exists: an existing file is never
// replaced), "msg" and "eml" into a dated folder "Recovered msg(...)" or
// "Recovered eml(...)" in DIR. It prints one line per item not saved
// ("not saved<TAB>folder<TAB>name<TAB>reason") and per item saved without
// part of what it lists, such as an attachment or a body the file's blocks
// could not give or the writer could not write (a full disk)
// ("partly saved<TAB>folder<TAB>name<TAB>reason"), then a
// summary line ("saved N partly-saved N failed N not-written N output
// PATH"; the partly saved ones are counted in saved too). Exit status 0
// when the save ran and every item was saved in full, 3 when items failed
// or were saved only in part, the save stopped early, or the file is
// shorter than its header records (what lay past its end is lost; a file
// whose own trees name nothing past its end has a damaged header field
// instead, said on stderr, and loses nothing by it). The sender is
// the sent-representing name; the delivery time is UTC in ISO 8601
// ("2001-08-23T22:49:51Z"), empty when the item has none. Texts are escaped
// as scan-image escapes them (control bytes, invalid UTF-8, backslashes:
// \t \n \r \\ \xNN) so that every item is one line, and the folder path
// escapes a '/' inside a folder name (\x2F), so that '/' only ever joins
// two folders.
//
// The layout is decided as the program decides it (DetectPstKind): by the
// file's own pages, sampled, not by the version field of its header; a file
// whose pages are 4 KiB ones (the offline folder files of Outlook 2013 and
// later) is a file the program does not read. A file in which no page of
// either layout is found, or that cannot be read or scanned, gives a
// message on stderr and exit status 2; a bad command line gives 1.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>

#include "email/PstExportDriver.h"
#include "pst/PstConvert.h"
#include "pst/PstEngine.h"
#include "pst/PstFile.h"
#include "pst/PstIndex.h"
#include "pst/PstItem.h"
#include "pst/PstLayout.h"
#include "pst/PstRecoveryState.h"
#include "pst/PstKindDetect.h"
#include "pst/PstReadItem.h"
#include "pst/PstScanner.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "ToolText.h"

namespace {

using namespace morvane::pst;

constexpr const char* kPstImageUsage = "usage: pst-image FILE.pst [--deleted] [--export pst|msg|eml DIR]\n";

// Texts as scan-image prints them; a folder name also escapes '/'.
std::string PstImageEscape(std::string_view text) { return morvane::tools::Escape(text, false, false); }

std::string PstImageTime(const PstBytes& fileTime) {
    if (!fileTime || fileTime->size() < 8) return {};
    const auto secs = static_cast<time_t>(FileTimeToUnixTime(std::span<const uint8_t>(*fileTime)));
    std::tm tm{};
    if (gmtime_r(&secs, &tm) == nullptr) return {};
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// ANSI files keep the file's own bytes in their texts: shown as UTF-8.
std::string PstImageText(const PstText& text, PstKind kind) {
    if (!text) return {};
    return kind == PstKind::Ansi ? NarrowToUtf8(*text) : *text;
}

template <class Layout>
class PstImagePrinter : public PstListSink {
public:
    PstImagePrinter(const CPstEngine<Layout>& engine, const std::string& path) : m_engine(engine), m_path(path) {}

    void Item(const PstListedItem& listed) override {
        const PstItem& item = *listed.item;
        const PstKind kind = Layout::kKind;
        std::string folder;
        if (listed.folder != nullptr) {
            for (const std::string& name : m_engine.FolderPathNames(*listed.folder))
                folder += (folder.empty() ? "" : "/") + morvane::tools::Escape(name, false, true);
        }
        std::string subject, sender, delivery;
        if (const PstMailFields* mail = item.pMail.get()) {
            if (mail->pSubject) subject = PstImageText(mail->pSubject->pszText, kind);
            sender = PstImageText(mail->pszSentRepresentingName, kind);
            delivery = PstImageTime(mail->pDeliveryTime);
        }
        // Folder records hold UTF-8 names in both layouts.
        const char* state = listed.stateUnknown ? "unknown" : listed.deleted ? "deleted" : "live";
        std::cout << folder << '\t' << PstImageEscape(PstImageText(item.pszMessageClass, kind)) << '\t' << state
                  << '\t' << PstImageEscape(subject) << '\t'
                  << PstImageEscape(sender) << '\t' << delivery << '\t' << item.AttachmentCount() << '\n';
        // An item read without part of what it lists says what and why (a
        // count of 0 attachments whose table was lost, say).
        if (listed.damage != nullptr && !listed.damage->empty())
            std::cerr << "pst-image: " << m_path << ": " << folder << (folder.empty() ? "" : "/")
                      << PstImageEscape(subject) << ": read in part: " << PstImageEscape(PstItemDamageText(*listed.damage))
                      << '\n';
    }

private:
    const CPstEngine<Layout>& m_engine;
    const std::string m_path;
};

// The log lines of a file whose own tree could not be read in full: where
// and why, one line per part not read.
void PstImageSayCoverage(const std::string& path, const PstIndex& index) {
    for (const std::string& line : PstLiveCoverageLines(index))
        std::cerr << "pst-image: " << path << ": " << line << '\n';
}

template <class Layout>
int PstImageList(const std::string& path, bool deletedOnly) {
    PstIndex index;
    CPstScanner<Layout> scanner;
    std::string error;
    if (!scanner.ScanFile(index, path, nullptr, &error)) {
        std::cerr << "pst-image: " << path << ": " << error << '\n';
        return 2;
    }
    PstImageSayCoverage(path, index);
    CPstEngine<Layout> engine;
    if (!engine.BeginRun(index, path, &error)) {
        std::cerr << "pst-image: " << path << ": " << error << '\n';
        CPstEngine<Layout>::FreeIndex(index);
        return 2;
    }
    PstImagePrinter<Layout> printer(engine, path);
    const bool ok = engine.WalkItems(printer, !deletedOnly);
    engine.EndRun();
    CPstEngine<Layout>::FreeIndex(index);
    std::cout.flush();
    if (!ok) {
        std::cerr << "pst-image: " << path << ": the listing failed\n";
        return 2;
    }
    return 0;
}

struct PstImageExportRequest {
    int kind = 0;  // 0: no export
    std::string dir;
    bool liveToo = true;  // without --deleted: every listed item
};

// Reports the items not saved as they come.
class PstImageExportReport : public morvane::mapi::PstExportObserver {
public:
    void ItemNotSaved(const morvane::mapi::PstExportLogEntry& entry) override { Line("not saved", entry); }
    void ItemPartlySaved(const morvane::mapi::PstExportLogEntry& entry) override { Line("partly saved", entry); }
    void Error(const std::string& text) override { std::cerr << "pst-image: " << text << '\n'; }
    void Info(const std::string& text) override { std::cerr << "pst-image: " << text << '\n'; }

private:
    static void Line(const char* what, const morvane::mapi::PstExportLogEntry& entry) {
        std::cout << what << '\t' << PstImageEscape(entry.folder) << '\t' << PstImageEscape(entry.name) << '\t'
                  << PstImageEscape(entry.reason) << '\n';
    }
};

template <class Layout>
int PstImageExport(const std::string& path, const PstImageExportRequest& request) {
    namespace fs = std::filesystem;
    PstRecoveryState app;
    PstIndex& index = Layout::kKind == PstKind::Ansi ? app.m_indexAnsi : app.m_indexUnicode;
    CPstScanner<Layout> scanner;
    std::string error;
    if (!scanner.ScanFile(index, path, nullptr, &error)) {
        std::cerr << "pst-image: " << path << ": " << error << '\n';
        return 2;
    }
    PstImageSayCoverage(path, index);
    app.m_nPstKind = Layout::kKind == PstKind::Ansi ? PST_KIND_ANSI : PST_KIND_UNICODE;
    app.m_strPstSource = path;
    app.m_nPstSaveKind = request.kind;
    app.m_bPstSaving = 1;
    morvane::mapi::PstExportState state(app);
    PstImageExportReport report;
    morvane::mapi::PstExportOptions options;
    options.sourcePath = path;
    options.outputPst = fs::path(request.dir) / fs::path(path).filename().replace_extension(".pst");
    options.outputFolder = request.dir;
    options.observer = &report;
    options.liveItemsToo = request.liveToo;
    const morvane::mapi::PstExportResult result = morvane::mapi::SaveDeletedItems<Layout>(index, state, options);
    app.m_bPstSaving = 0;
    const bool cut = index.Cut();
    CPstEngine<Layout>::FreeIndex(index);
    const fs::path output = request.kind == PST_SAVE_NEW_PST ? result.outputPst : result.recoveredFolder;
    std::cout << "saved " << result.counts.Saved() << " partly-saved " << result.counts.partlySaved << " failed "
              << result.counts.failed << " not-written " << result.counts.notWritten << " output " << output.string()
              << '\n';
    std::cout.flush();
    if (!result.started) return 2;
    return result.error.empty() && result.counts.failed == 0 && result.counts.partlySaved == 0 && !cut ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    bool deletedOnly = false;
    PstImageExportRequest exportRequest;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--deleted") {
            deletedOnly = true;
            exportRequest.liveToo = false;
        } else if (arg == "--export" && i + 2 < argc && exportRequest.kind == 0) {
            const std::string_view kind = argv[++i];
            exportRequest.kind = kind == "pst"   ? PST_SAVE_NEW_PST
                                 : kind == "msg" ? PST_SAVE_MSG
                                 : kind == "eml" ? PST_SAVE_EML
                                                 : -1;
            exportRequest.dir = argv[++i];
            if (exportRequest.kind < 0 || exportRequest.dir.empty()) {
                std::cerr << kPstImageUsage;
                return 1;
            }
        } else if (!arg.empty() && arg[0] != '-' && path.empty()) {
            path = arg;
        } else {
            std::cerr << kPstImageUsage;
            return 1;
        }
    }
    if (path.empty()) {
        std::cerr << kPstImageUsage;
        return 1;
    }

    // The layout as the program decides it: by the file's own pages, not
    // by its header's version field.
    const PstKindResult kind = DetectPstKind(path);
    if (!kind.opened) {
        std::cerr << "pst-image: " << path << ": cannot open the file\n";
        return 2;
    }
    if (kind.pages4k) {
        std::cerr << "pst-image: " << path << ": " << morvane::LoadString(morvane::IDS_PST_4K_PAGES) << '\n';
        return 2;
    }
    const bool ansi = kind.kind == PST_KIND_ANSI, unicode = kind.kind == PST_KIND_UNICODE;
    if (exportRequest.kind != 0 && ansi) return PstImageExport<AnsiLayout>(path, exportRequest);
    if (exportRequest.kind != 0 && unicode) return PstImageExport<UnicodeLayout>(path, exportRequest);
    if (ansi) return PstImageList<AnsiLayout>(path, deletedOnly);
    if (unicode) return PstImageList<UnicodeLayout>(path, deletedOnly);
    std::cerr << "pst-image: " << path << ": not a PST file (no page of either layout was found)\n";
    return 2;
}
