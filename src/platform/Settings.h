#pragma once
// The settings store: INI files under $XDG_CONFIG_HOME/vornhal/ (or
// ~/.config/vornhal/), read with libinih and written atomically.
//   product.ini  the product-key values (Path, ExeName, Version, ScanPath,
//                About box texts, any other key), section [Product]
//   profile.ini  the profile: [LOG] SaveLog/LogPath/ShowDlg, [Update]
//                CheckUpdate, [Raw] SetRaw, and any other section
//   user.ini     per-user values; read and written back, no effect yet
// A missing or unreadable file gives the defaults; LastError() says why.
// Thread-safe.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace morvane {

inline constexpr const char* kProductSection = "Product";

class Settings {
public:
    Settings();  // DefaultConfigRoot()
    explicit Settings(std::filesystem::path configRoot);

    static std::filesystem::path DefaultConfigRoot();
    const std::filesystem::path& ConfigRoot() const { return m_root; }
    std::filesystem::path ProductFile() const;
    std::filesystem::path ProfileFile() const;
    std::filesystem::path UserFile() const;

    // Re-reads all files. False when a file exists but cannot be parsed or
    // read (its values then fall back to defaults).
    bool Reload();
    std::string LastError() const;

    // Product-key values ([Product] of product.ini).
    std::string GetProductString(const std::string& key, const std::string& def = "") const;
    int GetProductInt(const std::string& key, int def = 0) const;
    bool HasProductValue(const std::string& key) const;
    bool WriteProductString(const std::string& key, const std::string& value);
    bool WriteProductInt(const std::string& key, int value);

    // Profile values.
    int GetProfileInt(const std::string& section, const std::string& key, int def) const;
    std::string GetProfileString(const std::string& section, const std::string& key, const std::string& def = "") const;
    bool WriteProfileInt(const std::string& section, const std::string& key, int value);
    bool WriteProfileString(const std::string& section, const std::string& key, const std::string& value);
    // Built-in defaults of the known profile keys (SaveLog 0, LogPath "",
    // ShowDlg 0, CheckUpdate 0, SetRaw 1); 0 / "" for others.
    static int DefaultProfileInt(const std::string& section, const std::string& key);
    int GetProfileInt(const std::string& section, const std::string& key) const;

    // Per-user values (user.ini).
    int GetUserInt(const std::string& section, const std::string& key, int def) const;
    bool WriteUserInt(const std::string& section, const std::string& key, int value);

    // Section -> key -> value, in the order the files keep them.
    using IniData = std::map<std::string, std::map<std::string, std::string>>;

    // Reads an INI file with libinih. nullopt when missing/unreadable/bad;
    // error receives the reason.
    static std::optional<IniData> ReadIniFile(const std::filesystem::path& file, std::string* error = nullptr);
    // Writes atomically (temp file in the same folder, fsync, rename).
    static bool WriteIniFile(const std::filesystem::path& file, const IniData& data, std::string* error = nullptr);

private:
    enum class Store { Product, Profile, User };
    std::filesystem::path FileOf(Store s) const;
    IniData& DataOf(Store s);
    const IniData& DataOf(Store s) const;
    std::optional<std::string> Lookup(Store s, const std::string& section, const std::string& key) const;
    bool Write(Store s, const std::string& section, const std::string& key, const std::string& value);
    void LoadOne(Store s);

    std::filesystem::path m_root;
    mutable std::mutex m_mutex;
    IniData m_product, m_profile, m_user;
    std::string m_lastError;
};

// Integer parse as the profile reader does: leading blanks, optional sign,
// decimal digits (or 0x hex); anything else gives def.
int ParseIniInt(const std::string& text, int def);

}  // namespace morvane
