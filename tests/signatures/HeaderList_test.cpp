// The 1071-byte header record, HeaderFile.cfg, the built-in list and the
// builders of the active list.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "TestPaths.h"
#include "app/AppState.h"
#include "app/HeaderListApp.h"
#include "platform/Settings.h"
#include "signatures/HeaderList.h"
#include "signatures/HeaderMatch.h"

namespace morvane {
namespace {

// Checks the signature list from one encoded record up to the application state: the record's
// bytes, the file, the built-in list, the probe table, the builders of the active list and the
// matcher. Entries made here serve many of the tests; a nonzero type code also marks them as
// presets, and code 0 stands for a user entry. In the application the file is loaded into a master
// list, from which a builder fills the active list. Some builds empty the master list, so the
// order of calls matters.
HeaderEntry MakeEntry(const std::u16string& name, const std::u16string& ext, uint16_t typeCode, uint8_t selected,
                      std::initializer_list<uint8_t> sig = {0x11, 0x22}) {
    HeaderEntry e;
    e.m_strName = name;
    e.m_strExtension = ext;
    e.m_nSignatureLength = static_cast<uint8_t>(sig.size());
    size_t i = 0;
    for (uint8_t b : sig) e.m_bySignature[i++] = b;
    e.m_nTypeCode = typeCode;
    e.m_bSelected = selected;
    e.m_bPreset = typeCode != 0;
    e.m_nMaxSize = 1048576;
    e.m_nGroup = 1;
    return e;
}

TEST(HeaderEntryRecord, GoldenBytes) {
    HeaderEntry e;
    e.m_strName = u"Ab\u00e9";
    e.m_strExtension = u"jpg";
    e.m_nSignatureOffset = 0x1FF;
    e.m_nSignatureLength = 3;
    e.m_bySignature = {0xFF, 0xD8, 0xFF, 0, 0, 0, 0, 0};
    e.m_bSelected = 1;
    e.m_bPreset = 1;
    e.m_nMaxSize = 0x01E00000;
    e.m_nSizeUnit = 1;
    e.m_nGroup = 6;
    e.m_nTypeCode = 0x0102;
    const auto rec = EncodeHeaderEntry(e);
    ASSERT_EQ(rec.size(), 1071u);
    // Numbers are stored low byte first, so type code 0x0102 becomes 02 01. Each text field takes
    // 520 bytes: the name starts at 8, the extension at 528, and the offset follows at 1048.
    std::map<size_t, uint8_t> expected = {
        {8, 'A'},     {10, 'b'},    {12, 0xE9},                  // name, UTF-16LE
        {528, 'j'},   {530, 'p'},   {532, 'g'},                  // extension
        {1048, 0xFF}, {1049, 0x01},                              // offset 511
        {1052, 3},    {1053, 0xFF}, {1054, 0xD8}, {1055, 0xFF},  // length, signature
        {1061, 1},    {1062, 1},                                 // selected, preset
        {1065, 0xE0}, {1066, 0x01},                              // max size 0x01E00000
        {1067, 1},    {1068, 6},    {1069, 0x02}, {1070, 0x01},  // unit, group, type code
    };
    // A byte not named above must be 0. This also covers the unused signature bytes 1056 to 1060
    // and the two low bytes of the size at 1063 and 1064.
    for (size_t i = 0; i < rec.size(); ++i) {
        const auto it = expected.find(i);
        EXPECT_EQ(rec[i], it == expected.end() ? 0 : it->second) << "byte " << i;
    }
    EXPECT_EQ(ReadHeaderEntry(rec), e);
}

TEST(HeaderEntryRecord, LinksAreIgnoredOnReadAndWrittenAsZero) {
    auto rec = EncodeHeaderEntry(MakeEntry(u"x", u"y", 14, 1));
    for (int i = 0; i < 8; ++i) rec[i] = 0xAB;  // links as a 32-bit program kept them in memory
    const HeaderEntry e = ReadHeaderEntry(rec);
    const auto again = EncodeHeaderEntry(e);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(again[i], 0);
}

TEST(HeaderEntryRecord, TextWithoutTerminatorIsCutAtTheField) {
    std::array<uint8_t, kHeaderEntrySize> rec{};
    for (size_t i = 0; i < 520; i += 2) rec[8 + i] = 'n';  // 260 units, no zero
    const HeaderEntry e = ReadHeaderEntry(rec);
    EXPECT_EQ(e.m_strName.size(), 260u);
    const auto out = EncodeHeaderEntry(e);
    // This is the low byte of the field's last unit. A name that filled all 260 units gives up its
    // last character for the terminator, so at most 259 survive a write.
    EXPECT_EQ(out[8 + 518], 0);  // written with a terminator
}

TEST(HeaderEntryMatch, BoundsAndDamagedFields) {
    HeaderEntry e = MakeEntry(u"t", u"t", 0, 1, {0xAA, 0xBB});
    std::vector<uint8_t> unit(512, 0);
    e.m_nSignatureOffset = 510;
    unit[510] = 0xAA;
    unit[511] = 0xBB;
    // 510 + 2 = 512, so the signature ends exactly at the end of the unit and still counts.
    EXPECT_TRUE(e.Matches(unit));
    EXPECT_FALSE(e.Matches(std::span<const uint8_t>(unit.data(), 511)));  // would read past the unit
    // The signature array holds 8 bytes; a length of 9 must be refused before comparing, or the
    // comparison would run off the array.
    e.m_nSignatureLength = 9;
    EXPECT_FALSE(e.Matches(unit));
    e.m_nSignatureLength = 2;
    // A check of the end alone would accept this, since -1 + 2 = 1 lies inside the unit; the sign
    // needs its own check.
    e.m_nSignatureOffset = -1;
    EXPECT_FALSE(e.Matches(unit));
    e.m_nSignatureOffset = 4096;
    EXPECT_FALSE(e.Matches(unit));
}

TEST(HeaderFile, WholeRecordsOnlyAndOrderKept) {
    test::TempDir dir;
    const auto file = dir.path() / kHeaderFileName;
    HeaderList list;
    list.Append(MakeEntry(u"one", u"a", 14, 1));
    list.Append(MakeEntry(u"two", u"b", 0, 0));
    list.Append(MakeEntry(u"three", u"c", 52, 1));
    ASSERT_TRUE(WriteHeaderFile(file, list));
    EXPECT_EQ(std::filesystem::file_size(file), 3 * 1071u);

    // 1070 is the longest tail that is still not a record: 3213 + 1070 = 4283 bytes hold three
    // whole records and no fourth.
    for (size_t extra : {0u, 1u, 1070u}) {
        {
            std::ofstream out(file, std::ios::binary | std::ios::app);
            out << std::string(extra, 'z');
        }
        HeaderList back;
        ASSERT_TRUE(ReadHeaderFile(file, back));
        ASSERT_EQ(back.size(), 3u) << extra;
        EXPECT_EQ(back[0].m_strName, u"one");
        EXPECT_EQ(back[2].m_strName, u"three");
        EXPECT_EQ(back[1], list[1]);
        // The rewrite drops the tail, so the next round again starts from exactly three records.
        ASSERT_TRUE(WriteHeaderFile(file, list));
    }
    // An existing file of no bytes is a successful read of an empty list, unlike the absent file
    // below, which is a failure.
    std::ofstream(file, std::ios::binary | std::ios::trunc).close();
    HeaderList empty;
    EXPECT_TRUE(ReadHeaderFile(file, empty));
    EXPECT_TRUE(empty.empty());
    HeaderList missing;
    EXPECT_FALSE(ReadHeaderFile(dir.path() / "absent.cfg", missing));
}

TEST(HeaderFile, AppendMendsATornTailAndRewriteKeepsOldFileOnFailure) {
    test::TempDir dir;
    const auto file = dir.path() / kHeaderFileName;
    ASSERT_TRUE(AppendHeaderRecord(file, MakeEntry(u"first", u"a", 0, 0)));
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << "torn";
    }
    // The file is 1075 bytes long here. A record simply added at the end would start four bytes
    // late, and the reader, which cuts at 1071, would take the torn bytes for its beginning.
    ASSERT_TRUE(AppendHeaderRecord(file, MakeEntry(u"second", u"b", 0, 0)));
    HeaderList back;
    ReadHeaderFile(file, back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].m_strName, u"second");
    // A folder that does not exist: the write fails and nothing is created.
    EXPECT_FALSE(WriteHeaderFile(dir.path() / "nope" / kHeaderFileName, back));
}

TEST(BuiltInList, PresetsAreWellFormedAndPhotoTypesComeFirst) {
    const HeaderList& list = BuiltInHeaderList();
    ASSERT_GT(list.size(), 40u);
    // Set by the first entry that is not a photo type and not cleared again, so a single photo
    // type further down fails the test.
    bool pastPhoto = false;
    std::map<uint16_t, int> codes;
    for (const HeaderEntry& e : list) {
        EXPECT_TRUE(e.IsUsable()) << e.NameUtf8();
        EXPECT_NE(e.m_bPreset, 0);
        EXPECT_NE(e.m_nTypeCode, 0);
        EXPECT_LE(e.m_nGroup, 8);
        EXPECT_GT(e.m_nMaxSize, 0u);
        EXPECT_LT(e.m_nMaxSize, 0x80000000u) << "engines read the size as signed 32-bit";
        EXPECT_FALSE(e.m_strName.empty());
        EXPECT_FALSE(e.m_strExtension.empty());
        for (size_t i = e.m_nSignatureLength; i < 8; ++i) EXPECT_EQ(e.m_bySignature[i], 0);
        if (IsPhotoTypeCode(e.m_nTypeCode)) {
            EXPECT_FALSE(pastPhoto) << "photo type after other types: " << e.NameUtf8();
            EXPECT_EQ(e.m_nGroup, HEADER_GROUP_GRAPHICS);
        } else {
            pastPhoto = true;
        }
        ++codes[e.m_nTypeCode];
    }
    // Every probe has an entry, and each default-set code is present.
    for (uint16_t c : {14, 15, 16, 17, 18, 19, 48, 52, 57, 113, 128, 139, 140, 141, 143, 165}) {
        // Looking up a code the list lacks inserts a count of 0, so a missing entry fails here.
        EXPECT_GT(codes[c], 0) << c;
    }
    // Starts at 1 because code 0 belongs to user entries, which the built-in list does not
    // contain.
    for (uint16_t c = 1; c < 200; ++c) {
        if (IsDefaultSetTypeCode(c)) {
            EXPECT_GT(codes[c], 0) << c;
        }
    }
    // The plain ZIP entry is tried before the Office Open XML ones.
    EXPECT_LT(list.FindFirst(u"ZIP Archive", u"zip"), list.FindFirst(u"MS Word 2007 Document", u"docx"));
}

TEST(TypeCodes, ProbeTable) {
    // 164 is the number of codes from 14 to 177. The cases below try both ends and the neighbours
    // 13 and 178, and 0xFFFF far outside, which must give no probe.
    EXPECT_EQ(kProbeKindTable.size(), 164u);
    const std::pair<uint16_t, ProbeKind> cases[] = {
        {0, PROBE_NONE},   {13, PROBE_NONE},     {14, PROBE_JPEG},    {15, PROBE_TIFF},  {16, PROBE_TIFF},
        {17, PROBE_BMP},   {18, PROBE_GIF},      {19, PROBE_PNG},     {20, PROBE_NONE},  {48, PROBE_RAR},
        {52, PROBE_ZIP},   {57, PROBE_AU},       {113, PROBE_OFFICE}, {116, PROBE_NONE}, {137, PROBE_OFFICE},
        {139, PROBE_HTML}, {142, PROBE_NONE},    {143, PROBE_HTML},   {165, PROBE_AVI},  {177, PROBE_OFFICE},
        {178, PROBE_NONE}, {0xFFFF, PROBE_NONE}, {62, PROBE_MP4},     {66, PROBE_MP3},   {67, PROBE_WAV},
        {73, PROBE_MP4},   {111, PROBE_PDF},     {121, PROBE_NONE},
    };
    for (auto [code, kind] : cases) EXPECT_EQ(ProbeKindForTypeCode(code), kind) << code;
}

// Gives each test six entries with no tick. The tests address them by index, so the order must
// stay: 0 and 4 have codes of the default set; 0, 2 and 3 can come out of a photo build; 1 is a
// user entry; 5 is taken by neither the default set nor a photo build.
class Builders : public ::testing::Test {
protected:
    void SetUp() override {
        m_master.Append(MakeEntry(u"jpeg", u"jpg", 14, 0));
        m_master.Append(MakeEntry(u"user", u"usr", 0, 0));
        m_master.Append(MakeEntry(u"raw", u"crw", 1, 0));
        m_master.Append(MakeEntry(u"psd", u"psd", 20, 0));
        m_master.Append(MakeEntry(u"zip", u"zip", 52, 0));
        m_master.Append(MakeEntry(u"mid", u"mid", 58, 0));
    }
    static std::vector<std::u16string> Names(const HeaderList& l) {
        std::vector<std::u16string> v;
        for (const auto& e : l) v.push_back(e.m_strName);
        return v;
    }
    HeaderList m_master, m_active;
};

TEST_F(Builders, SelectedTakesTheTickedInOrder) {
    // Ticked in reverse on purpose: the result must follow the order of the master list, not the
    // order of ticking.
    m_master[4].m_bSelected = 1;
    m_master[1].m_bSelected = 1;
    BuildSelectedHeaderList(m_master, m_active, 1);
    EXPECT_EQ(Names(m_active), (std::vector<std::u16string>{u"user", u"zip"}));
    EXPECT_EQ(m_master.size(), 6u);  // the master list stays
}

TEST_F(Builders, NothingSelectedFallsBackOnSetRaw) {
    // With the last argument at 1, no ticks means an empty active list and an untouched master
    // list; with 0, the default set is built instead.
    BuildSelectedHeaderList(m_master, m_active, 1);
    EXPECT_TRUE(m_active.empty());
    EXPECT_EQ(m_master.size(), 6u);
    BuildSelectedHeaderList(m_master, m_active, 0);
    // The default set ignores the selected byte and never takes user entries.
    EXPECT_EQ(Names(m_active), (std::vector<std::u16string>{u"jpeg", u"zip"}));
    // Building the default set uses up the master list, so whoever needs it afterwards must copy
    // it first or load it again.
    EXPECT_TRUE(m_master.empty());
}

TEST_F(Builders, Photo) {
    // The builder empties its source even when it returns false, as the next checks show, so each
    // round works on a fresh copy.
    HeaderList copy = m_master;
    EXPECT_FALSE(BuildPhotoHeaderList(copy, m_active, true));
    EXPECT_TRUE(m_active.empty());
    EXPECT_TRUE(copy.empty());

    copy = m_master;
    copy[1].m_bSelected = 1;  // only a user entry ticked
    // A ticked entry that is not a photo type does not count, so the build reports that it found
    // nothing.
    EXPECT_FALSE(BuildPhotoHeaderList(copy, m_active, true));
    copy = m_master;
    copy[1].m_bSelected = 1;
    EXPECT_TRUE(BuildPhotoHeaderList(copy, m_active, false));
    // With false the ticks are ignored: jpeg and psd come in without one, and the ticked user
    // entry stays out. The entry with code 1 is missing here, yet it is taken below once it is
    // ticked.
    EXPECT_EQ(Names(m_active), (std::vector<std::u16string>{u"jpeg", u"psd"}));

    copy = m_master;
    copy[2].m_bSelected = 1;
    copy[5].m_bSelected = 1;
    EXPECT_TRUE(BuildPhotoHeaderList(copy, m_active, true));
    // The entry with code 58 was ticked too, but it is no photo type and is left out.
    EXPECT_EQ(Names(m_active), (std::vector<std::u16string>{u"raw"}));
    EXPECT_TRUE(copy.empty());
}

TEST_F(Builders, SelectEntryHitsTheFirstOfDuplicates) {
    m_master.Append(MakeEntry(u"jpeg", u"jpg", 14, 0));
    // The last argument picks the action: 2 sets the tick and 1 clears it. Name and extension do
    // not tell the duplicates apart, so the entry at index 0 changes and the one at index 6 does
    // not.
    SelectHeaderEntry(m_master, u"jpeg", u"jpg", 2);
    EXPECT_EQ(m_master[0].m_bSelected, 1);
    EXPECT_EQ(m_master[6].m_bSelected, 0);
    SelectHeaderEntry(m_master, u"jpeg", u"jpg", 1);
    EXPECT_EQ(m_master[0].m_bSelected, 0);
}

TEST(AppHeaderLists, LoadInstallsPresetsAndAppendFollowsTheMasterList) {
    test::TempDir dir;
    AppState app;
    app.config.m_strInstallPath = dir.path().string();
    // The folder is still empty, so this first load both fills the master list with the built-in
    // entries and creates the file.
    LoadHeaderFile(app);
    ASSERT_TRUE(app.signatures.m_pMasterHeaderList);
    EXPECT_EQ(app.signatures.m_pMasterHeaderList->size(), BuiltInHeaderList().size());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / kHeaderFileName));

    // Append while the master list is empty: written to the file only.
    app.signatures.m_pMasterHeaderList->Free();
    ASSERT_TRUE(AppendHeaderEntry(app, MakeEntry(u"mine", u"min", 0, 1)));
    EXPECT_TRUE(app.signatures.m_pMasterHeaderList->empty());
    LoadHeaderFile(app);
    // The file kept the built-in entries while the list in memory was empty, so a reload gives
    // them plus the appended one, at the end. The exact count also shows that no built-in entry is
    // added twice.
    ASSERT_EQ(app.signatures.m_pMasterHeaderList->size(), BuiltInHeaderList().size() + 1);
    EXPECT_EQ((*app.signatures.m_pMasterHeaderList)[app.signatures.m_pMasterHeaderList->size() - 1].m_strName, u"mine");
    // With a master list, an append also joins it.
    ASSERT_TRUE(AppendHeaderEntry(app, MakeEntry(u"more", u"mor", 0, 1)));
    EXPECT_EQ(app.signatures.m_pMasterHeaderList->size(), BuiltInHeaderList().size() + 2);

    // Rewrite after a removal keeps the rest in order.
    app.signatures.m_pMasterHeaderList->RemoveAt(0);
    // The file is written from the master list, so the removal has to come before this call to
    // reach the disk.
    ASSERT_TRUE(RewriteHeaderFile(app));
    HeaderList back;
    ReadHeaderFile(dir.path() / kHeaderFileName, back);
    ASSERT_EQ(back.size(), app.signatures.m_pMasterHeaderList->size());
    EXPECT_EQ(back[0], (*app.signatures.m_pMasterHeaderList)[0]);

    // The profile's SetRaw decides the default list.
    Settings settings(dir.path() / "config");
    // Must be stored before the build, which reads it from the settings and keeps it in the state
    // as m_bSetRaw.
    settings.WriteProfileInt("Raw", "SetRaw", 0);
    BuildDefaultHeaderList(app, &settings);
    EXPECT_EQ(app.signatures.m_bSetRaw, 0);
    ASSERT_TRUE(app.signatures.m_pActiveHeaderList);
    EXPECT_FALSE(app.signatures.m_pActiveHeaderList->empty());
    for (const auto& e : *app.signatures.m_pActiveHeaderList) EXPECT_TRUE(IsDefaultSetTypeCode(e.m_nTypeCode));
    // As with the builder itself, the default set leaves the master list empty; the file on disk
    // has to be loaded to get it back.
    EXPECT_TRUE(app.signatures.m_pMasterHeaderList->empty());
}

TEST(AppHeaderLists, NoInstallPathGivesEmptyListsAndFailedWrites) {
    AppState app;
    app.config.m_strInstallPath.clear();
    LoadHeaderFile(app);
    // Even with nowhere to read from, the load must leave a list object behind, empty rather than
    // null.
    EXPECT_TRUE(app.signatures.m_pMasterHeaderList->empty());
    EXPECT_FALSE(AppendHeaderEntry(app, MakeEntry(u"x", u"y", 0, 0)));
    EXPECT_FALSE(RewriteHeaderFile(app));
}

TEST(Matcher, AgreesWithThePlainMatcher) {
    const HeaderList& list = BuiltInHeaderList();
    HeaderMatcher matcher(list);
    std::vector<uint8_t> unit(512);
    // A fixed seed gives the same 2000 units on every run, so a failing round can be repeated.
    uint32_t seed = 7;
    for (int round = 0; round < 2000; ++round) {
        for (auto& b : unit) {
            seed = seed * 1103515245u + 12345u;
            // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very
            // few steps.
            b = static_cast<uint8_t>(seed >> 16);
        }
        // Plant a signature now and then.
        const HeaderEntry& e = list[round % list.size()];
        // Random bytes alone would seldom match a longer signature, so every third round plants
        // one, going through the list by index.
        if (round % 3 == 0)
            std::copy_n(e.m_bySignature.begin(), e.m_nSignatureLength, unit.begin() + e.m_nSignatureOffset);
        // The second argument is the entry to start from, so both matchers must also agree when
        // the first five entries are skipped.
        for (size_t from : {size_t{0}, size_t{5}}) {
            EXPECT_EQ(matcher.FirstMatch(unit, from), FindFirstMatch(list, unit, from));
        }
        if (round % 3 == 0) {
            // The planted entry does match, but an earlier one may match the same bytes, so its
            // index is only an upper bound.
            EXPECT_LE(matcher.FirstMatch(unit), static_cast<size_t>(round % list.size()));
        }
    }
    // A short unit never reads past its end.
    EXPECT_EQ(matcher.FirstMatch(std::span<const uint8_t>(unit.data(), 2)),
              FindFirstMatch(list, std::span<const uint8_t>(unit.data(), 2)));
}

}  // namespace
}  // namespace morvane
