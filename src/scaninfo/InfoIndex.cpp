// The history index hInfo: the records of every saved item, checked against
// the trailer of the file they name.
#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/ByteSize.h"
#include "scaninfo/ScanInfo.h"
#include "scaninfo/ScanInfoFormat.h"

namespace morvane {

std::optional<uint8_t> ReadTrailerKind(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < static_cast<std::streamoff>(kSavedBlockSize)) return std::nullopt;
    in.seekg(size - static_cast<std::streamoff>(kSavedBlockSize) + static_cast<std::streamoff>(kInfoKindOffset));
    char kind = 0;
    if (!in.read(&kind, 1)) return std::nullopt;
    return static_cast<uint8_t>(kind);
}

bool CheckInfoTarget(const std::string& path, uint8_t kind, std::string* sizeText) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return false;
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return false;
    probe.close();
    if (sizeText != nullptr) *sizeText = FormatByteSize(size);
    const std::optional<uint8_t> stored = ReadTrailerKind(path);
    return stored.has_value() && *stored == kind;
}

namespace {

std::filesystem::path IndexPath(const std::string& installPath) { return std::filesystem::path(installPath) / "hInfo"; }

}  // namespace

InfoIndex LoadInfoIndex(const std::string& installPath) {
    InfoIndex index;
    auto& records = index.records;
    std::vector<SavedItem>& items = index.items;
    if (installPath.empty()) return index;

    std::ifstream in(IndexPath(installPath), std::ios::binary);
    if (in) {
        for (;;) {
            InfoRecordBytes stored{};  // a short last record keeps its missing bytes zero
            in.read(reinterpret_cast<char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
            if (in.gcount() <= 0) break;
            const InfoRecordBytes plain = UnshiftInfoPath(stored);
            const InfoRecordView view(plain);
            if (CheckInfoTarget(view.Path(), view.Kind())) records.push_back(plain);
            if (!in) break;
        }
    }

    for (size_t i = records.size(); i-- > 0;) {
        const InfoRecordView view(records[i]);
        SavedItem item;
        item.path = view.Path();
        if (!CheckInfoTarget(item.path, view.Kind(), &item.sizeText)) continue;
        item.date = view.Date();
        item.kind = view.Kind();
        item.status = view.Status();
        item.recordIndex = i;
        items.push_back(std::move(item));
    }
    return index;
}

bool RewriteInfoIndex(const std::string& installPath, const std::vector<InfoRecordBytes>& records) {
    if (records.empty() || installPath.empty()) return false;
    std::ofstream out(IndexPath(installPath), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const auto& rec : records) {
        // A fresh record from the fields, so stray bytes after a terminator are not carried on.
        const InfoRecordView view(rec);
        InfoRecordBytes clean{};
        if (!MakeInfoRecord(view.Date(), view.Path(), view.Kind(), view.Status(), clean)) clean = rec;
        const InfoRecordBytes stored = ShiftInfoPath(clean);
        out.write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
    }
    out.close();
    return !out.fail();
}

}  // namespace morvane
