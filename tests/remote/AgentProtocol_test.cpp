// The agent wire format without a network: checksum, command bytes, record
// layouts, list, block and folder-block rules, the drive nodes made from a
// received list, and the firewall stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../formats/NtfsBootTable.h"
#include "app/AppState.h"
#include "app/RemoteHost.h"
#include "device/DriveRecords.h"
#include "remote/AgentChecksum.h"
#include "remote/AgentProtocol.h"
#include "remote/FirewallException.h"
#include "remote/RemoteAgentClient.h"

using namespace morvane;

namespace {

// Copies byte for byte, zeros included, so a comparison with a string of stated length also checks
// trailing zeros and the exact size of a command.
std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(AgentChecksum, KnownVectors) {
    // The second argument counts 16-bit words, not bytes, and the words are read low byte first:
    // 0x0100 + 0x03F2 + 0xF5F4 + 0xF7F6 = 0x1F2DC, the carry folds to 0xF2DD, and the complement
    // is 0x0D22. High byte first would give 0x220D.
    const uint8_t rfc[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(AgentChecksum(rfc, 4), 0x0D22);
    std::vector<uint8_t> zeros(8000, 0);
    // A sum of zero complements to 0xFFFF, so a block of zeros does not carry a zero checksum.
    EXPECT_EQ(AgentChecksum(zeros.data(), 4000), 0xFFFF);
    // The largest block: 32768 words of 0xFFFF must still fold correctly.
    std::vector<uint8_t> ones(65536, 0xFF);
    // The raw sum is 32768 * 0xFFFF = 0x7FFF8000, which still fits 32 bits; the halves 0x7FFF +
    // 0x8000 fold to 0xFFFF, and the complement is 0.
    EXPECT_EQ(AgentChecksum(ones.data(), 32768), 0x0000);
    // With no words the result is the complement of an empty sum.
    EXPECT_EQ(AgentChecksum(rfc, 0), 0xFFFF);
}

TEST(AgentProtocol, FixedCommandsHaveTheirExactBytes) {
    struct Case {
        Bytes bytes;
        // A std::string and not a char pointer, because the close command ends in a zero that
        // belongs to the message and a pointer would lose it.
        std::string text;
    } cases[] = {
        {CommandCloseSession(), std::string("1*\0", 3)},
        {CommandConnectFailed(), "2*"},
        {CommandListDrives(), "4*"},
        {CommandCloseFile(), "13*"},
        {CommandReconnect(), "16*"},
        {CommandFail(), "FAIL"},
    };
    // Of these commands the close command alone carries a zero; the others end at their last
    // visible character.
    for (const auto& c : cases) EXPECT_EQ(AsText(c.bytes), c.text);
    EXPECT_EQ(CommandCloseSession().size(), 3u);
    // "16*" is three bytes on the wire: the count leaves no room for a zero.
    EXPECT_EQ(CommandReconnect().size(), 3u);
}

TEST(AgentProtocol, SectorRequestIsFiftyBytesWithAFullSector) {
    // The start sector is just past 32 bits, so a field cut to 32 bits would print 5 instead of
    // 4294967301.
    const Bytes b = CommandReadSectors(4294967296ull + 5, 65536, 0, 1);
    ASSERT_EQ(b.size(), kSectorRequestSize);
    EXPECT_EQ(ReplyText(b), "5*4294967301*65536*0*1*");
    // ReplyText stops at the first zero, so its length marks where the padding starts. The rest of
    // the fixed-size request must be zero, or stale bytes would go out with it.
    for (size_t i = ReplyText(b).size(); i < b.size(); ++i) EXPECT_EQ(b[i], 0) << i;
    // The largest field values still fit with their zero.
    EXPECT_EQ(ReplyText(CommandReadSectors(~0ull, 65536, 65536, 255)), "5*18446744073709551615*65536*65536*255*");
}

TEST(AgentProtocol, TextCommandsAndNameChecks) {
    // The explicit lengths count the closing zero: two characters of command, nine of name and one
    // zero make 12.
    EXPECT_EQ(AsText(CommandText(AGENT_CMD_MAKE_DIR, "Recovered")), std::string("6*Recovered\0", 12));
    EXPECT_EQ(AsText(CommandText(AGENT_CMD_PARENT_DIR, "..")), std::string("7*..\0", 5));
    // The start sector is signed here and keeps its minus sign, and the two flags travel as 0 or
    // 1.
    EXPECT_EQ(AsText(CommandWriteSectors(-5, 4096, 0, false, true)), std::string("12*-5*4096*0*0*1*\0", 18));
    EXPECT_EQ(AsText(CommandWriteResident(100, 0, 280, 2048)), std::string("11*100*0*280*2048*\0", 19));
    // The name is the first argument but goes on the wire after the four time values and before
    // the last number. 4294967295 checks that a time half is printed unsigned and not as -1.
    auto t = CommandSetTimes("a.txt", 1, 2, 4294967295u, 4, 2);
    ASSERT_TRUE(t);
    EXPECT_EQ(AsText(*t), std::string("14*1*2*4294967295*4*a.txt*2*\0", 29));
    // The star separates fields, so a name holding one would shift the fields after it; the
    // command is refused instead of being built.
    EXPECT_FALSE(CommandSetTimes("a*b", 0, 0, 0, 0, 1));

    // Path commands go out as a buffer of fixed size, so the size is the same for a short path,
    // and the text inside ends at its zero.
    auto p = CommandPathBuffer(AGENT_CMD_LIST_FOLDERS, "C:\\Data\\");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), kPathBufferSize);
    EXPECT_EQ(ReplyText(*p), "3*C:\\Data\\");
    EXPECT_FALSE(CommandPathBuffer(AGENT_CMD_LIST_FOLDERS, std::string(258, 'a')));  // no room for the zero
    // The longest path that fits: two characters of command, 257 of path and the closing zero fill
    // 260 bytes.
    EXPECT_TRUE(CommandPathBuffer(AGENT_CMD_LIST_FOLDERS, std::string(257, 'a')));
    EXPECT_FALSE(CommandPathBuffer(AGENT_CMD_MAKE_DIR, "C:\\a*b"));

    // A name must be non-empty, free of the field separator and of line breaks, and shorter than
    // 256 characters.
    EXPECT_TRUE(IsAgentNameUsable("report.doc"));
    EXPECT_FALSE(IsAgentNameUsable(""));
    EXPECT_FALSE(IsAgentNameUsable("a*b"));
    EXPECT_FALSE(IsAgentNameUsable("line\nbreak"));
    EXPECT_FALSE(IsAgentNameUsable(std::string(256, 'x')));

    // The acknowledgement has four bytes whatever the number: 1532 fills them and leaves no zero,
    // while 17 is padded with two. A receiver must therefore take four bytes and not wait for a
    // terminator.
    const auto ack = ListAck(1532);
    EXPECT_EQ(std::string(ack.begin(), ack.end()), "1532");
    const auto shortAck = ListAck(17);
    EXPECT_EQ(std::string(shortAck.begin(), shortAck.end()), std::string("17\0\0", 4));
}

TEST(AgentProtocol, FileExistsReplies) {
    // The reply is a size, a dash and a letter. The size counts only with a Y, so "1024-N" gives
    // 0; text after the Y does no harm, a missing size reads as 0, and without the dash the answer
    // is no.
    struct Case {
        const char* text;
        bool exists;
        uint64_t size;
    } cases[] = {{"1024-Y", true, 1024}, {"1024-N", false, 0}, {"0-N", false, 0}, {"", false, 0},
                 {"77-Yes", true, 77},   {"-Y", true, 0},      {"Y", false, 0}};
    for (const auto& c : cases) {
        const FileExistsReply r = ParseFileExistsReply(c.text);
        EXPECT_EQ(r.exists, c.exists) << c.text;
        EXPECT_EQ(r.size, c.size) << c.text;
    }
}

TEST(AgentProtocol, RecordLayoutsGoldenBytes) {
    // The sector count has eight different bytes, so a swapped byte order or a wrong offset shows
    // up at once.
    RemoteDiskRecord d{"Disk Ü", "SN1", 0x0102030405060708ull};
    const auto db = SerializeRemoteDiskRecord(d);
    EXPECT_EQ(db[0], 'D');
    EXPECT_EQ(db[1], 0);
    // Five characters of two bytes come first, so the sixth starts at byte 10. The UTF-8 source
    // text has to be converted, not copied, to give 0xDC 0x00 here.
    EXPECT_EQ(db[10], 0xDC);  // Ü as UTF-16LE
    EXPECT_EQ(db[11], 0x00);
    EXPECT_EQ(db[64], 'S');
    // The count lies low byte first in bytes 132 to 139, so 0x08 comes first and 0x01 last.
    EXPECT_EQ(db[132], 0x08);
    EXPECT_EQ(db[139], 0x01);
    const RemoteDiskRecord d2 = ParseRemoteDiskRecord(db);
    EXPECT_EQ(d2.model, "Disk Ü");
    EXPECT_EQ(d2.serial, "SN1");
    EXPECT_EQ(d2.sectorCount, d.sectorCount);

    RemotePartitionRecord p;
    p.startSector = 2048;
    p.sectorCount = 131072;
    p.rootPath = "C:\\";
    p.label = "DATA";
    p.bootSector[510] = 0x55;
    p.bootSector[511] = 0xAA;
    p.partitionType = 0x0C;
    const auto pb = SerializeRemotePartitionRecord(p);
    // 2048 is 0x0800, so byte 0 is zero and byte 1 holds the 8.
    EXPECT_EQ(pb[1], 0x08);      // 2048
    EXPECT_EQ(pb[8 + 2], 0x02);  // 131072 = 0x20000
    EXPECT_EQ(pb[16], 'C');
    EXPECT_EQ(pb[18], ':');
    EXPECT_EQ(pb[80], 'D');
    // The boot sector takes 512 bytes from offset 144, which puts the partition type at 144 + 512
    // = 656.
    EXPECT_EQ(pb[144 + 510], 0x55);
    EXPECT_EQ(pb[656], 0x0C);
    const RemotePartitionRecord p2 = ParseRemotePartitionRecord(pb);
    EXPECT_EQ(p2.rootPath, "C:\\");
    EXPECT_EQ(p2.label, "DATA");
    EXPECT_EQ(p2.partitionType, 0x0Cu);
    EXPECT_EQ(p2.startSector, 2048u);

    // A text field without its zero stops at the field's end.
    auto full = db;
    // Fills the 64 bytes of the model with 32 characters and no zero. The serial starts right
    // behind, so a parser that looked for a zero alone would run on into "SN1".
    for (size_t i = 0; i < 64; i += 2) full[i] = 'M', full[i + 1] = 0;
    EXPECT_EQ(ParseRemoteDiskRecord(full).model, std::string(32, 'M'));
}

TEST(AgentProtocol, ListMessages) {
    const auto disk = SerializeRemoteDiskRecord({"M", "S", 100});
    auto msg = MakeListMessage(disk);
    EXPECT_EQ(ClassifyListMessage(msg), ListMessageKind::Record);
    EXPECT_TRUE(ListRecordChecksumOk(msg, kRemoteDiskRecordSize));
    // One flipped bit has to be enough to fail the record.
    msg[5] ^= 1;
    EXPECT_FALSE(ListRecordChecksumOk(msg, kRemoteDiskRecordSize));

    std::array<uint8_t, kRemoteListMessageSize> end{};
    // Five bytes are copied so that the zero after the word is part of the marker.
    std::memcpy(end.data(), "NULL", 5);
    EXPECT_EQ(ClassifyListMessage(end), ListMessageKind::EndOfDisks);
    // Both markers begin with the same four letters. The fifth byte tells them apart: a zero ends
    // the disks, while another N leads to the end of the whole list.
    std::memcpy(end.data(), "NULLNULL", 9);
    EXPECT_EQ(ClassifyListMessage(end), ListMessageKind::EndOfAll);
    // "NULL" then a zero is the end marker whatever follows in the message.
    auto tricky = MakeListMessage(disk);
    std::memcpy(tricky.data(), "NULL", 5);
    EXPECT_EQ(ClassifyListMessage(tricky), ListMessageKind::EndOfDisks);
}

TEST(AgentProtocol, SectorBlockRules) {
    std::vector<uint8_t> block(kSectorBlockSize, 0);
    // The pattern reaches past the 4096 bytes that are summed. Were the rest zero, the sum over
    // 8192 bytes would come out the same and the wrong-length check below would prove nothing.
    for (size_t i = 0; i < 8192; ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
    // 2048 words are 4096 bytes. The pattern sums to 0x3FC0000, which folds to 0x03FC and
    // complements to 0xFC03; over 8192 bytes it would be 0xF807.
    const uint16_t sum = AgentChecksum(block.data(), 2048);
    // The trailer follows the 65536 data bytes: the checksum low byte first, then the block count.
    // It keeps this place even when the block carries fewer bytes of data.
    block[65536] = static_cast<uint8_t>(sum);
    block[65537] = static_cast<uint8_t>(sum >> 8);
    block[65538] = 1;
    std::span<const uint8_t, kSectorBlockSize> s(block.data(), kSectorBlockSize);
    EXPECT_TRUE(SectorBlockOk(s, 4096, 1));
    EXPECT_FALSE(SectorBlockOk(s, 8192, 1));  // checksum over the wrong length
    block[65538] = 2;
    EXPECT_FALSE(SectorBlockOk(s, 4096, 1));  // more blocks than expected
    block[65538] = 1;
    // The count is set back to 1 first, so the damaged data byte is the sole cause of this
    // refusal.
    block[100] ^= 0xFF;
    EXPECT_FALSE(SectorBlockOk(s, 4096, 1));
}

TEST(AgentProtocol, FolderBlocks) {
    // Each name ends with its own star, the last one too; the free space travels in the same
    // block.
    auto names = MakeFolderBlock(u"Data*Photos*", 123456);
    FolderBlockResult r = ParseFolderBlock(names);
    EXPECT_EQ(r.kind, FolderBlockResult::Kind::Names);
    EXPECT_EQ(r.names, (std::vector<std::string>{"Data", "Photos"}));
    EXPECT_EQ(r.freeBytes, 123456u);

    // Checksum field 0: the end, even when the text holds names.
    r = ParseFolderBlock(MakeFolderBlock(u"Data*", 1, true));
    EXPECT_EQ(r.kind, FolderBlockResult::Kind::End);
    EXPECT_TRUE(r.names.empty());

    auto bad = MakeFolderBlock(u"Data*", 5);
    // The free space is still reported from a block with a bad checksum, but the kind tells the
    // caller not to use its names.
    bad[0] ^= 1;
    r = ParseFolderBlock(bad);
    EXPECT_EQ(r.kind, FolderBlockResult::Kind::BadChecksum);
    EXPECT_EQ(r.freeBytes, 5u);

    // Text without a single star holds no names and is taken as the agent's error message.
    r = ParseFolderBlock(MakeFolderBlock(u"Access is denied", 0));
    EXPECT_EQ(r.kind, FolderBlockResult::Kind::Error);
    EXPECT_EQ(r.errorText, "Access is denied");

    // Names that would step out of or split a path are dropped; the text
    // after the last '*' is not a name.
    r = ParseFolderBlock(MakeFolderBlock(u"..*a\\b*ok*.*c/d*tail", 0));
    EXPECT_EQ(r.names, (std::vector<std::string>{"ok"}));
}

namespace {

// The caller owns the node until AppendDriveNode links it into a list, which FreeDriveList then
// releases. The detail has to match the kind, since later code reads it through Disk() or
// Volume().
DriveNode* NewNode(uint8_t kind, uint16_t id) {
    auto* n = new DriveNode;
    n->kind = kind;
    n->id = id;
    if (IsDiskKind(kind)) {
        DiskDetail d;
        // A disk's drive byte is the low byte of its id, so id 0x80 gives drive 0x80.
        d.driveByte = static_cast<uint8_t>(id);
        n->detail = d;
    } else {
        n->detail = VolumeDetail{};
    }
    return n;
}

RemotePartitionRecord Partition(uint32_t type, uint64_t start, const char* oem) {
    RemotePartitionRecord p;
    p.startSector = start;
    p.sectorCount = 1000;
    p.rootPath = "D:\\";
    p.partitionType = type;
    // The OEM name sits at byte 3 of a boot sector and is copied without its zero; an empty name
    // leaves the field zero.
    std::memcpy(p.bootSector.data() + 3, oem, std::strlen(oem));
    return p;
}

}  // namespace

TEST(RemoteDriveNodes, DriveBytesFollowTheLocalDisksAndVolumesGetTheirKind) {
    AppState app;
    AppendDriveNode(app.source.m_pDriveList, NewNode(NODE_FIXED_DISK, 0x80));
    AppendDriveNode(app.source.m_pDriveList, NewNode(NODE_FIXED_DISK, 0x81));
    AppendDriveNode(app.source.m_pDriveList, NewNode(NODE_VOLUME, 257));
    // A remote volume left from an earlier connection. It must be removed before the new nodes are
    // added, and the current drive points at it so that a dangling pointer would be noticed.
    DriveNode* oldRemote = AppendDriveNode(app.source.m_pDriveList, NewNode(NODE_REMOTE_VOLUME, 258));
    app.source.m_pCurrentDrive = oldRemote;

    CRemoteAgentClient client(RemoteClientHooksOf(app));
    RemoteDisk a;
    a.valid = true;
    a.record = {"ModelA", "SerialA", 5000};
    RemotePartitionRecord ntfs = Partition(7, 63, "NTFS    ");
    // With 8 sectors to a cluster, $MFT cluster 4 lies at sector 32 and $MFTMirr cluster 2 at
    // sector 16.
    ntfs.bootSector[13] = 8;
    ntfs.bootSector[48] = 4;  // $MFT cluster 4
    ntfs.bootSector[56] = 2;  // $MFTMirr cluster 2
    // Type 7 is shared by NTFS and exFAT, so the OEM name has to decide. The 0x83 partition is
    // expected to make no node.
    a.partitions = {ntfs, Partition(7, 2000, "EXFAT   "), Partition(0x83, 3000, "")};
    RemoteDisk bad;  // failed its checksum: keeps its index, makes no node
    RemoteDisk b;
    b.valid = true;
    b.record = {"ModelB", "SerialB", 7000};
    RemotePartitionRecord fat32 = Partition(0x0C, 10, "MSDOS5.0");
    b.partitions = {fat32};
    // The position in this list is the agent's disk number, so the failed disk must stay in it or
    // the third disk would be read under the wrong number.
    client.m_pDisks = {a, bad, b};
    client.AddRemoteDriveNodes();

    EXPECT_EQ(app.source.m_pCurrentDrive, nullptr);  // the node it pointed to is gone
    // The base is the highest local drive byte. Agent disk i becomes base + 1 + i: 0 gives 0x82, 1
    // leaves 0x83 unused, and 2 gives 0x84.
    EXPECT_EQ(client.m_nRemoteDiskBase, 0x81);
    std::vector<DriveNode*> remote;
    for (DriveNode* n = app.source.m_pDriveList; n; n = n->next)
        if (n->kind == NODE_REMOTE_DISK || n->kind == NODE_REMOTE_VOLUME) remote.push_back(n);
    // Two disks and three volumes, with the disks first and the volumes after them.
    ASSERT_EQ(remote.size(), 5u);
    // Ids go on from the highest one left: volume 257 remains, and 258 is free again once the old
    // remote node is gone.
    EXPECT_EQ(remote[0]->id, 258);
    EXPECT_EQ(remote[0]->Disk()->driveByte, 0x82);
    EXPECT_EQ(remote[0]->Disk()->identity->model, "ModelA");
    EXPECT_EQ(remote[1]->Disk()->driveByte, 0x84);  // agent disk 2
    EXPECT_EQ(client.DiskIndexOf(0x82), 0u);
    EXPECT_EQ(client.DiskIndexOf(0x84), 2u);

    const VolumeDetail* v = remote[2]->Volume();
    EXPECT_EQ(v->fsCode, FS_CODE_NTFS);
    EXPECT_EQ(v->fsName, "NTFS");
    EXPECT_EQ(v->diskByte, 0x82);
    EXPECT_EQ(v->mftSector, 32u);
    EXPECT_EQ(v->mftMirrSector, 16u);
    EXPECT_EQ(v->typeText, "FIXED");
    // The end is start plus count, the first sector after the volume.
    EXPECT_EQ(v->endSector, 63u + 1000u);
    EXPECT_EQ(v->totalBytes, 1000u * 512u);
    EXPECT_EQ(remote[3]->Volume()->fsCode, FS_CODE_EXFAT);
    EXPECT_EQ(remote[3]->Volume()->fsName, "exFAT");
    EXPECT_EQ(remote[4]->Volume()->fsName, "FAT32");
    EXPECT_EQ(remote[4]->Volume()->diskByte, 0x84);
    FreeDriveList(app.source.m_pDriveList);
}

// The NTFS fields of the agent's volumes over the table of byte 13 codes:
// the cluster size in either form (0, unknown, where the code names none)
// and the $MFT and $MFTMirr sectors it places.
TEST(RemoteDriveNodes, NtfsByteThirteenTable) {
    AppState app;
    CRemoteAgentClient client(RemoteClientHooksOf(app));
    RemoteDisk disk;
    disk.valid = true;
    disk.record = {"Model", "Serial", 5000};
    for (const morvane::test::NtfsClusterCase& c : morvane::test::kNtfsClusterCases) {
        RemotePartitionRecord p = Partition(7, 63, "");
        // Replaces the whole sector that Partition built, so file system detection works on the
        // table's own sector; type 7 stays.
        p.bootSector = morvane::test::MakeNtfsBootSector(c.code, 999);
        disk.partitions.push_back(p);
    }
    client.m_pDisks = {disk};
    client.AddRemoteDriveNodes();
    std::vector<const VolumeDetail*> volumes;
    for (DriveNode* n = app.source.m_pDriveList; n; n = n->next)
        if (n->kind == NODE_REMOTE_VOLUME) volumes.push_back(n->Volume());
    // Volumes are matched to cases by position, so a missing node must end the test here rather
    // than shift the comparisons.
    ASSERT_EQ(volumes.size(), std::size(morvane::test::kNtfsClusterCases));
    for (size_t i = 0; i < volumes.size(); ++i) {
        const morvane::test::NtfsClusterCase& c = morvane::test::kNtfsClusterCases[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(volumes[i]->fsCode, FS_CODE_NTFS);
        EXPECT_EQ(volumes[i]->ntfsSectorsPerCluster, c.sectorsPerCluster);
        // Where the cluster size is unknown the factor is 0, and so both sectors are expected to
        // be 0.
        EXPECT_EQ(volumes[i]->mftSector, c.sectorsPerCluster * morvane::test::kTableMftCluster);
        EXPECT_EQ(volumes[i]->mftMirrSector, c.sectorsPerCluster * morvane::test::kTableMirrCluster);
    }
    FreeDriveList(app.source.m_pDriveList);
}

// The exFAT fields of the agent's volumes, from the boot sector's fields at
// their offsets (72 volume length, 80 FAT offset, 84 FAT length, 88 heap
// offset, 92 cluster count, 96 root cluster, 108 bytes-per-sector and 109
// sectors-per-cluster shifts), in 512-byte sectors: the shift's cluster size
// when the heap it gives fits the volume, else the volume length over the
// cluster count; 0 (unknown) for a size above 255 such sectors or no count.
TEST(RemoteDriveNodes, ExfatGeometryFromTheBootSector) {
    // The expected size follows from a volume of 64000 sectors with its heap at 1128. Shift 7 with
    // 400 clusters ends at 1128 + 51200 = 52328 and is kept; with 1000 clusters it would end at
    // 129128, so 64000 / 1000 = 64 is used instead.
    struct Case {
        const char* what;
        uint8_t shift;
        uint32_t clusterCount;
        // Eight bits wide like the case it checks: 64000 / 250 = 256 cannot be held and is
        // expected as 0, not as a wrapped value.
        uint8_t sectorsPerCluster;
        uint8_t sectorShift = 9;  // 512-byte sectors
    };
    const Case cases[] = {
        {"shift 0", 0, 1000, 1},
        {"shift 3", 3, 1000, 8},
        {"shift 7", 7, 400, 128},
        {"shift 7, a heap past the volume's end: length over count", 7, 1000, 64},
        {"shift 8, a heap past the volume's end: length over count", 8, 1000, 64},
        {"no shift: length over count", 0xFF, 4000, 16},
        {"no shift: 256 sectors do not fit", 0xFF, 250, 0},
        {"no shift, no count", 0xFF, 0, 0},
        {"4 KiB sectors, shift 0", 0, 1000, 8, 12},
    };
    constexpr uint64_t kVolumeLength = 64000;
    AppState app;
    CRemoteAgentClient client(RemoteClientHooksOf(app));
    RemoteDisk disk;
    disk.valid = true;
    disk.record = {"Model", "Serial", 5000};
    for (const Case& c : cases) {
        RemotePartitionRecord p = Partition(7, 2048, "EXFAT   ");
        // Writes the low n bytes of a value, lowest first, as the boot sector stores them.
        const auto put = [&p](size_t at, uint64_t value, size_t n) {
            for (size_t i = 0; i < n; ++i) p.bootSector[at + i] = static_cast<uint8_t>(value >> (8 * i));
        };
        put(72, kVolumeLength, 8);
        put(80, 128, 4);   // FAT offset
        put(84, 1000, 4);  // FAT length
        put(88, 1128, 4);  // heap offset: after the FAT
        put(92, c.clusterCount, 4);
        put(96, 5, 4);  // root directory cluster
        p.bootSector[108] = c.sectorShift;
        p.bootSector[109] = c.shift;
        disk.partitions.push_back(p);
    }
    client.m_pDisks = {disk};
    client.AddRemoteDriveNodes();
    std::vector<const VolumeDetail*> volumes;
    for (DriveNode* n = app.source.m_pDriveList; n; n = n->next)
        if (n->kind == NODE_REMOTE_VOLUME) volumes.push_back(n->Volume());
    ASSERT_EQ(volumes.size(), std::size(cases));
    for (size_t i = 0; i < volumes.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(volumes[i]->fsCode, FS_CODE_EXFAT);
        EXPECT_EQ(volumes[i]->sectorsPerCluster, cases[i].sectorsPerCluster);
        // Boot sector fields count the volume's own sectors, the node counts 512-byte ones. With a
        // shift of 12 the unit is 8, so a FAT at 128 is expected at 1024.
        const uint32_t units = 1u << (cases[i].sectorShift - 9);
        EXPECT_EQ(volumes[i]->sectorsPerFat, 1000u * units);
        EXPECT_EQ(volumes[i]->reservedSectors, 128u * units);
        EXPECT_EQ(volumes[i]->rootCluster, 5u);
        // exFAT keeps its root directory in a cluster chain, so there is no fixed root area to
        // count.
        EXPECT_EQ(volumes[i]->rootDirSectors, 0u);
    }
    FreeDriveList(app.source.m_pDriveList);
}

TEST(Firewall, ReportsSuccessAndLogsWithoutTouchingTheSystem) {
    AppState app;
    // The log callback refers to app, which is declared first and therefore outlives the firewall
    // object.
    CWindowsFirewall fw([&app](std::string_view text) { app.AddLog(text); });
    // The same code reports a call before Initialize and a second Initialize: the object is not in
    // the state the call needs.
    EXPECT_EQ(fw.AddApp("/opt/morvane/morvane"), FW_ERR_INITIALIZED);
    EXPECT_EQ(fw.Initialize(), FW_NOERROR);
    EXPECT_EQ(fw.Initialize(), FW_ERR_INITIALIZED);
    EXPECT_EQ(fw.AddApp(""), FW_ERR_INVALID_ARG);
    EXPECT_EQ(fw.AddApp("/opt/morvane/morvane"), FW_NOERROR);
    EXPECT_EQ(fw.AddPort(2000), FW_NOERROR);
    // Neither 0 nor 1, so the check below proves that the call wrote its result.
    int enabled = 5;
    EXPECT_EQ(fw.IsPortEnabled(2000, enabled), FW_NOERROR);
    // The port added above still reads as not enabled, for no system rule was made.
    EXPECT_EQ(enabled, 0);
    const std::string log = app.m_log.LogText();
    EXPECT_NE(log.find("Vornhal Morvane Windows Data Recovery"), std::string::npos);
    EXPECT_NE(log.find("Vornhal Morvane Remote Port"), std::string::npos);
    // Release takes the object back to its uninitialized state, so the same call that succeeded
    // above is refused again.
    fw.Release();
    EXPECT_EQ(fw.AddPort(2000), FW_ERR_INITIALIZED);
}
