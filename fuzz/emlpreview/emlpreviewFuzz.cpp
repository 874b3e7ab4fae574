// The input is an EML file, read for its preview into a folder of its own.
// Checks that every saved part lies in the folder under a base name of its
// own with the size reported, that the folder holds nothing else, that
// the saved parts can be deleted by name, and that the page holds no
// element that runs or embeds, no event attribute and no reference that
// leaves the folder; everything else must simply end without a fault.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "../common/FuzzRate.h"
#include "dbx/EmlPreview.h"

using namespace morvane::dbx;
namespace fs = std::filesystem;

namespace {

constexpr size_t kEmlFuzzMaxBytes = 64u << 10;
constexpr std::string_view kEmlFuzzHead = "<html><head><meta charset=\"utf-8\"></head><body>";
constexpr std::string_view kEmlFuzzTail = "</body></html>";

struct EmlFuzzPlace {
    fs::path root, eml, folder;
    EmlFuzzPlace() {
        char name[] = "/tmp/morvane-emlfuzz-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        root = name;
        eml = root / "message.eml";
        folder = root / "preview";
        fs::create_directory(folder);
    }
    ~EmlFuzzPlace() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

const EmlFuzzPlace& EmlFuzzFiles() {
    static const EmlFuzzPlace place;
    return place;
}

std::string EmlFuzzLower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Walks the tags of the page body as the cleaner writes them (name, then
// attributes each with an optional value in double quotes) and checks them.
void EmlFuzzCheckPage(const std::string& html) {
    static const std::set<std::string> kBannedTags = {"script", "iframe",   "object", "embed", "form", "applet",
                                                      "frame",  "frameset", "meta",   "base",  "link"};
    static const std::set<std::string> kReferences = {"href",   "src",  "background", "lowsrc",     "dynsrc",
                                                      "poster", "data", "action",     "formaction", "srcset"};
    const std::string page = EmlFuzzLower(html);
    size_t at = 0;
    while ((at = page.find('<', at)) != std::string::npos) {
        ++at;
        if (at < page.size() && page[at] == '/') ++at;
        const size_t nameEnd = page.find_first_of(" />", at);
        if (nameEnd == std::string::npos) break;
        const std::string name = page.substr(at, nameEnd - at);
        if (kBannedTags.count(name)) std::abort();
        at = nameEnd;
        while (at < page.size() && page[at] == ' ') {
            const size_t attrEnd = page.find_first_of(" =/>", at + 1);
            if (attrEnd == std::string::npos) return;
            const std::string attr = page.substr(at + 1, attrEnd - at - 1);
            if (attr.rfind("on", 0) == 0) std::abort();
            at = attrEnd;
            if (page.compare(at, 2, "=\"") != 0) continue;
            const size_t q = page.find('"', at + 2);
            if (q == std::string::npos) return;
            const std::string value = page.substr(at + 2, q - at - 2);
            // A reference may name a saved file, a mail address or a place in the page only.
            if (kReferences.count(attr) && value.find(':') != std::string::npos && value.rfind("mailto:", 0) != 0 &&
                value.rfind('#', 0) != 0)
                std::abort();
            at = q + 1;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    morvane::fuzz::CountFuzzInput();
    if (size > kEmlFuzzMaxBytes) return 0;
    const EmlFuzzPlace& place = EmlFuzzFiles();
    {
        std::ofstream out(place.eml, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const EmlPreview p = ReadEmlPreview(place.eml, place.folder);
    if (!p.ok && !p.attachments.empty()) std::abort();

    std::vector<std::string> names;
    for (const EmlAttachment& a : p.attachments) {
        const std::string file = a.path.filename().string();
        if (a.path.parent_path() != place.folder || file.empty() || file == "." || file == "..") std::abort();
        if (a.name != SafeAttachmentName(a.name)) std::abort();
        std::error_code ec;
        if (fs::file_size(a.path, ec) != a.size || ec) std::abort();
        names.push_back(file);
    }
    size_t inFolder = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(place.folder)) ++inFolder;
    if (inFolder != names.size()) std::abort();
    if (p.ok) {
        const std::string_view page = p.html;
        if (page.size() < kEmlFuzzHead.size() + kEmlFuzzTail.size() ||
            page.substr(0, kEmlFuzzHead.size()) != kEmlFuzzHead ||
            page.substr(page.size() - kEmlFuzzTail.size()) != kEmlFuzzTail)
            std::abort();
        EmlFuzzCheckPage(
            std::string(page.substr(kEmlFuzzHead.size(), page.size() - kEmlFuzzHead.size() - kEmlFuzzTail.size())));
    }

    DeleteSavedAttachments(place.folder, names);
    if (!fs::is_empty(place.folder)) std::abort();
    if (SafeAttachmentName(std::string_view(reinterpret_cast<const char*>(data), size)).find('/') != std::string::npos)
        std::abort();
    return 0;
}
