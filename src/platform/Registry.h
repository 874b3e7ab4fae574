#pragma once
// The registry stand-in: a tree of keys with typed values, kept in one INI
// file of the settings store (registry.ini), one section per key that names
// its root and path (Registry.cpp shows the layout); every text is escaped,
// so names and values of any text round-trip. Values that only mattered to
// Windows programs (Outlook Express identities, Internet Explorer switches)
// live here and change nothing else. Keys and value names compare without
// regard to letter case, as the registry's do; subkeys enumerate in the order
// of their names. Every change is written through at once (atomically).
// Thread-safe.
//
// CRegistry wraps one open key of that store.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

// Root keys (the values of the Windows predefined handles).
using HKEY = uint32_t;
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;
inline constexpr HKEY HKEY_PERFORMANCE_DATA = 0x80000004u;
inline constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;
inline constexpr HKEY HKEY_DYN_DATA = 0x80000006u;

// Value types.
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_DWORD = 4;

struct RegValue {
    uint32_t type = REG_SZ;
    std::string text;    // REG_SZ, REG_EXPAND_SZ: UTF-8 text (may hold NUL bytes)
    uint32_t dword = 0;  // REG_DWORD
    // Byte size as the registry reports it: UTF-16 units of the text plus
    // its terminator, times two ("yes" is 8); 4 for a DWORD.
    uint32_t DataSize() const;
};

class RegistryStore {
public:
    // file: the INI file; a missing file is an empty registry.
    explicit RegistryStore(std::filesystem::path file);

    // The program's store: registry.ini in the settings root. Tests point it
    // elsewhere with SetDefault (nullptr restores the program's).
    static RegistryStore& Default();
    static void SetDefault(std::shared_ptr<RegistryStore> store);

    const std::filesystem::path& File() const { return m_file; }

    // The name of a root ("HKEY_CURRENT_USER"); "CRegistry needs an
    // update!" for any other handle.
    static std::string RootName(HKEY root);

    // path: subkeys separated by '\' (empty: the root itself, which always
    // exists).
    bool KeyExists(HKEY root, const std::string& path) const;
    // Creates the key and its missing parents; true when it exists after.
    bool CreateKey(HKEY root, const std::string& path);
    // Sets a value, creating the key; name "" is the key's default value.
    bool SetValue(HKEY root, const std::string& path, const std::string& name, const RegValue& value);
    std::optional<RegValue> QueryValue(HKEY root, const std::string& path, const std::string& name) const;
    bool DeleteValue(HKEY root, const std::string& path, const std::string& name);
    // Removes the key with all its subkeys; false when it did not exist.
    bool DeleteTree(HKEY root, const std::string& path);
    // The name of direct subkey number index (in name order); nullopt past
    // the end or for a missing key.
    std::optional<std::string> SubKeyName(HKEY root, const std::string& path, size_t index) const;
    std::vector<std::string> SubKeys(HKEY root, const std::string& path) const;

    // Re-reads the file (another process may have changed it).
    bool Reload();
    std::string LastError() const;

    struct Data;  // the keys (defined in Registry.cpp)

private:
    std::filesystem::path m_file;
    mutable std::mutex m_mutex;
    std::shared_ptr<Data> m_data;
    std::string m_lastError;
};

// One open key of a registry store.
class CRegistry {
public:
    // Opens HKEY_CLASSES_ROOT itself (m_strPath "HKEY_CLASSES_ROOT").
    CRegistry();
    CRegistry(HKEY root, const std::string& path);
    virtual ~CRegistry();
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    // Closes the open key and opens path under root (an existing key only);
    // on success m_strPath is the root's name, '\' and the path.
    bool Open(HKEY root, const std::string& path);
    void Close();
    bool IsOpen() const { return m_bOpen; }
    const std::string& Path() const { return m_strPath; }

    // REG_SZ with its terminator; false when no key is open.
    bool WriteString(const std::string& name, const std::string& text);
    // REG_SZ or REG_EXPAND_SZ (expanded: %VAR% from the environment); the
    // text up to its first NUL. On false, text keeps what it held.
    bool ReadString(const std::string& name, std::string& text);
    // The next subkey's name; false after the last one (and the next call
    // starts over from the first).
    bool EnumSubKey(std::string& name);

    // The store used by the wrappers made after the call (default: the
    // program's).
    static void UseStore(RegistryStore* store);

private:
    RegistryStore& Store() const;

    RegistryStore* m_pStore = nullptr;
    HKEY m_hRoot = 0;
    std::string m_strKey;  // path under the root
    bool m_bOpen = false;
    std::string m_strPath;  // root name + '\' + path; empty when none is open
    int m_nSubKeyIndex = 0;
};

// Expands %VAR% references from the environment; an unknown variable stays
// as written (as ExpandEnvironmentStrings leaves it).
std::string ExpandEnvironmentText(const std::string& text);

}  // namespace morvane
