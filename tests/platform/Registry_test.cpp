// The registry store over a temporary INI file, and the key wrapper over it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TestPaths.h"
#include "platform/Registry.h"

namespace morvane {
namespace {

// Gives each test its own store in a fresh temporary folder and makes it the one CRegistry works
// on. TearDown takes that pointer back while the store still exists, since the members are
// destroyed only after it has run. dir is declared before store, so the folder outlives the store
// that writes into it.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_unique<RegistryStore>(dir.path() / "registry.ini");
        CRegistry::UseStore(store.get());
    }
    void TearDown() override { CRegistry::UseStore(nullptr); }

    // A second store over the same file: what another run of the program reads.
    std::unique_ptr<RegistryStore> Reopened() const { return std::make_unique<RegistryStore>(store->File()); }

    test::TempDir dir;
    std::unique_ptr<RegistryStore> store;
};

TEST_F(RegistryTest, AnyTextRoundTripsThroughTheFileWithItsType) {
    // The key holds more than 230 characters as well as blanks and a semicolon, so the key path
    // has to survive the file format just as the values do.
    const std::string longKey = "Software\\" + std::string(230, 'k') + "\\Deep Key ;x";
    struct Case {
        const char* label;
        std::string name;
        RegValue value;
    };
    // Builds a text value. The dword field keeps its default, which the comparison after rereading
    // checks too.
    auto sz = [](std::string t, uint32_t type = REG_SZ) {
        RegValue v;
        v.type = type;
        v.text = std::move(t);
        return v;
    };
    RegValue dword;
    dword.type = REG_DWORD;
    // This number lies above the signed 32-bit maximum, so a reader that parses it as a signed int
    // would lose it.
    dword.dword = 0xFFFFFFFEu;
    // Each case holds something an INI reader would normally trim, cut or take for syntax: outer
    // blanks, comment signs, quotes, line breaks, brackets and equal signs. The control case
    // passes its length of 10 explicitly, because the NUL inside would otherwise end the string
    // after 7 characters. The last case uses the empty name, which stands for a key's default
    // value.
    const std::vector<Case> cases = {
        {"empty", "Empty", sz("")},
        {"blanks at both ends", " Spaced Name ", sz("  two leading, one trailing ")},
        {"inline comment", "Comment", sz("value ;not a comment")},
        {"hash and semicolon first", "Hash", sz("#;start")},
        {"quotes", "Quote", sz("\"quoted\" and \\\"escaped\\\"")},
        {"backslashes", "Store Root", sz("C:\\Users\\me\\AppData\\Local\\Identities\\")},
        {"control bytes and NUL", "Ctl", sz(std::string("a\nb\rc\td\0e\x01", 10))},
        {"non-ASCII", "Grüße", sz("Grüße, 日本 \xC3\xA9")},
        {"long", "Long", sz(std::string(700, 'x') + " ; " + std::string(300, ' ') + "end")},
        {"separators", "Eq", sz("=:[section]=")},
        {"expand", "Expand", sz("%HOME%\\Mail ", REG_EXPAND_SZ)},
        {"dword", "Count", dword},
        {"default value", "", sz("(default)")},
    };
    for (const Case& c : cases) ASSERT_TRUE(store->SetValue(HKEY_CURRENT_USER, longKey, c.name, c.value)) << c.label;

    // Nothing is flushed or closed before this second store reads the file, so a successful
    // SetValue must already have written its change.
    const auto reread = Reopened();
    EXPECT_EQ(reread->LastError(), "");
    for (const Case& c : cases) {
        const auto got = reread->QueryValue(HKEY_CURRENT_USER, longKey, c.name);
        ASSERT_TRUE(got.has_value()) << c.label;
        EXPECT_EQ(got->type, c.value.type) << c.label;
        EXPECT_EQ(got->text, c.value.text) << c.label;
        EXPECT_EQ(got->dword, c.value.dword) << c.label;
    }
    // Every parent of the key exists and lists its child.
    EXPECT_TRUE(reread->KeyExists(HKEY_CURRENT_USER, "Software"));
    EXPECT_EQ(reread->SubKeys(HKEY_CURRENT_USER, "Software"), std::vector<std::string>{std::string(230, 'k')});
    // Other roots are separate trees.
    EXPECT_FALSE(reread->KeyExists(HKEY_LOCAL_MACHINE, "Software"));
}

TEST_F(RegistryTest, NamesIgnoreCaseAndSubkeysComeInNameOrder) {
    // beta is created before Alpha, so the sorted list further down can't be creation order.
    // Root\gamma is made only as the parent of Inner, and Root\ALPHA\x must land in the existing
    // Alpha key, whose first spelling is the one listed.
    for (const char* k : {"Root\\beta", "Root\\Alpha", "Root\\gamma\\Inner", "Root\\ALPHA\\x", "RootSibling"})
        ASSERT_TRUE(store->CreateKey(HKEY_CURRENT_USER, k));
    // Both calls mean the same key and value despite the different spelling, so the second
    // replaces "one" with "two".
    ASSERT_TRUE(store->SetValue(HKEY_CURRENT_USER, "ROOT\\Beta", "Value", RegValue{REG_SZ, "one", 0}));
    ASSERT_TRUE(store->SetValue(HKEY_CURRENT_USER, "root\\BETA", "VALUE", RegValue{REG_SZ, "two", 0}));

    EXPECT_EQ(store->SubKeys(HKEY_CURRENT_USER, "root"), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    EXPECT_EQ(store->QueryValue(HKEY_CURRENT_USER, "Root\\beta", "value")->text, "two");
    EXPECT_EQ(store->SubKeyName(HKEY_CURRENT_USER, "Root", 2), "gamma");
    // Indexes start at 0, so with three subkeys index 3 is the first one past the end and gives no
    // name.
    EXPECT_EQ(store->SubKeyName(HKEY_CURRENT_USER, "Root", 3), std::nullopt);
    EXPECT_FALSE(store->KeyExists(HKEY_CURRENT_USER, "Root\\\\beta"));  // an empty name inside

    // Deleting a tree takes its subkeys but not a sibling that shares its prefix.
    EXPECT_TRUE(store->DeleteTree(HKEY_CURRENT_USER, "root"));
    // The second delete finds nothing left and has to say so by returning false.
    EXPECT_FALSE(store->DeleteTree(HKEY_CURRENT_USER, "root"));
    const auto reread = Reopened();
    EXPECT_FALSE(reread->KeyExists(HKEY_CURRENT_USER, "Root\\gamma\\Inner"));
    EXPECT_TRUE(reread->KeyExists(HKEY_CURRENT_USER, "RootSibling"));
    // The key exists but has no default value, and deleting a value that isn't there counts as
    // failure.
    EXPECT_FALSE(store->DeleteValue(HKEY_CURRENT_USER, "RootSibling", ""));
}

TEST_F(RegistryTest, EnumSubKeyWalksOnceThenStartsOver) {
    ASSERT_TRUE(store->CreateKey(HKEY_CLASSES_ROOT, ".txt"));  // a key without subkeys
    CRegistry empty(HKEY_CLASSES_ROOT, ".txt");
    std::string name = "kept";
    EXPECT_FALSE(empty.EnumSubKey(name));
    EXPECT_FALSE(empty.EnumSubKey(name));  // the index stayed at 0

    const std::string longName(501, 'n');
    const std::string tooLong(1000, 'z');
    // In name order the walk meets a, b, the n name and then the z name. The one that doesn't fit
    // comes last, so the three names before it are still returned.
    for (const std::string& k : {std::string("a"), longName, std::string("b"), tooLong})
        ASSERT_TRUE(store->CreateKey(HKEY_CURRENT_USER, "Enum\\" + k));
    CRegistry reg(HKEY_CURRENT_USER, "Enum");
    std::vector<std::string> names;
    while (reg.EnumSubKey(name)) names.push_back(name);
    // A 501-character name is read whole; a 1000-character one does not fit
    // the second read and ends the walk.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", longName}));
    // The failed call that ended the loop also set the index back, so the next call begins again
    // with the first subkey.
    ASSERT_TRUE(reg.EnumSubKey(name));
    EXPECT_EQ(name, "a");
}

TEST_F(RegistryTest, ReadStringTakesTextTypesOnly) {
    ::setenv("MORVANE_REG_TEST_DIR", "/tmp/x y", 1);
    ASSERT_TRUE(store->SetValue(HKEY_CURRENT_USER, "Values", "Dword", RegValue{REG_DWORD, "", 7}));
    ASSERT_TRUE(store->SetValue(HKEY_CURRENT_USER, "Values", "Expand",
                                RegValue{REG_EXPAND_SZ, "%MORVANE_REG_TEST_DIR%\\a", 0}));
    // The length of 5 keeps the NUL and the "cd" after it in the stored value. ReadString below
    // returns only "ab", as text ends at the first NUL there.
    ASSERT_TRUE(store->SetValue(HKEY_CURRENT_USER, "Values", "Nul", RegValue{REG_SZ, std::string("ab\0cd", 5), 0}));
    CRegistry reg(HKEY_CURRENT_USER, "Values");
    std::string text = "unchanged";
    EXPECT_FALSE(reg.ReadString("Dword", text));
    EXPECT_FALSE(reg.ReadString("Missing", text));
    // A failed read leaves the caller's string alone, so a default put in beforehand survives.
    EXPECT_EQ(text, "unchanged");
    ASSERT_TRUE(reg.ReadString("Expand", text));
    EXPECT_EQ(text, "/tmp/x y\\a");
    ASSERT_TRUE(reg.ReadString("nul", text));
    EXPECT_EQ(text, "ab");

    // An unknown name stays as written, and its closing percent sign may open the next name. In
    // the third row %NO_SUCH_VAR_MORVANE is copied, then the second percent sign starts
    // %MORVANE_REG_TEST_DIR%, which becomes /tmp/x y. A lone sign and an empty name between two
    // signs stay unchanged too.
    struct {
        const char* in;
        const char* out;
    } expand[] = {
        {"%MORVANE_REG_TEST_DIR%", "/tmp/x y"},
        {"%NO_SUCH_VAR_MORVANE%\\x", "%NO_SUCH_VAR_MORVANE%\\x"},
        {"%NO_SUCH_VAR_MORVANE%MORVANE_REG_TEST_DIR%", "%NO_SUCH_VAR_MORVANE/tmp/x y"},
        {"100%", "100%"},
        {"%%", "%%"},
    };
    for (const auto& e : expand) EXPECT_EQ(ExpandEnvironmentText(e.in), e.out) << e.in;
    ::unsetenv("MORVANE_REG_TEST_DIR");
}

TEST_F(RegistryTest, OpenNamesThePathAndWriteStringStoresTerminatedText) {
    // A CRegistry made without arguments is already open on the HKEY_CLASSES_ROOT root.
    CRegistry classes;
    EXPECT_TRUE(classes.IsOpen());
    EXPECT_EQ(classes.Path(), "HKEY_CLASSES_ROOT");

    // The store takes a root number it has no name for. Path() then puts a fixed text where the
    // root's name would stand, and callers see exactly that text.
    ASSERT_TRUE(store->CreateKey(0x12345678u, "Odd\\Key"));
    ASSERT_TRUE(store->CreateKey(HKEY_CURRENT_USER, "Software\\Microsoft\\Internet Explorer\\Main"));
    CRegistry reg;
    EXPECT_TRUE(reg.Open(0x12345678u, "Odd\\Key"));
    EXPECT_EQ(reg.Path(), "CRegistry needs an update!\\Odd\\Key");
    // reg was open on Odd\Key until here. A failed Open gives up the earlier key as well, so the
    // path is empty and the following write is refused instead of going to the old key.
    EXPECT_FALSE(reg.Open(HKEY_CURRENT_USER, "No\\Such\\Key"));
    EXPECT_FALSE(reg.IsOpen());
    EXPECT_EQ(reg.Path(), "");
    EXPECT_FALSE(reg.WriteString("Disable Script Debugger", "yes"));

    ASSERT_TRUE(reg.Open(HKEY_CURRENT_USER, "Software\\Microsoft\\Internet Explorer\\Main"));
    EXPECT_EQ(reg.Path(), "HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\Main");
    ASSERT_TRUE(reg.WriteString("Disable Script Debugger", "yes"));
    const auto v = Reopened()->QueryValue(HKEY_CURRENT_USER, "Software\\Microsoft\\Internet Explorer\\Main",
                                          "disable script debugger");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, REG_SZ);
    // The size counts UTF-16 bytes with the terminator: "yes" is (3 + 1) * 2 = 8. "Grüße" below is
    // (5 + 1) * 2 = 12, although its UTF-8 form has 7 bytes.
    EXPECT_EQ(v->DataSize(), 8u);
    const RegValue umlauts{REG_SZ, "Grüße", 0};
    EXPECT_EQ(umlauts.DataSize(), 12u);
}

TEST_F(RegistryTest, AFailedWriteKeepsTheStoreAsItWas) {
    ASSERT_TRUE(store->SetValue(HKEY_CURRENT_USER, "K", "A", RegValue{REG_SZ, "1", 0}));
    // The store's file is replaced by a folder: the next write cannot land.
    std::filesystem::remove(store->File());
    // The subfolder makes the path a folder that isn't empty, so it can neither be opened for
    // writing nor be replaced by renaming a file over it.
    std::filesystem::create_directories(store->File() / "blocker");
    EXPECT_FALSE(store->SetValue(HKEY_CURRENT_USER, "K", "A", RegValue{REG_SZ, "2", 0}));
    EXPECT_NE(store->LastError(), "");
    // The value in memory must go back to "1", or the running program would see a change that the
    // file never received.
    EXPECT_EQ(store->QueryValue(HKEY_CURRENT_USER, "K", "A")->text, "1");
}

}  // namespace
}  // namespace morvane
