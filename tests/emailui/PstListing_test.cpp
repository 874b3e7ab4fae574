// The PST screen's item list and listing sink, offscreen: a sort moves the
// highlighted row and the current row with their items, as the preview
// follows the current row; a listing writes the "Folder" log row of
// Lost&Found before the row of the first item filed there.
#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <string>
#include <vector>

#include "FileBytes.h"
#include "PstGen.h"
#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "gui/email/PstListModels.h"
#include "gui/email/PstWorkers.h"
#include "pst/PstKindDetect.h"
#include "pst/PstRecoveryState.h"
#include "pst/PstScanner.h"
#include "res/StringIds.h"
#include "res/StringTable.h"

namespace morvane {
namespace {

QString ListingSubjectAt(const CPstItemListModel& model, int row) {
    return model.index(row, PST_COL_SUBJECT).data().toString();
}

// The user clicks a row, then sorts by one column after another: the
// highlight and the current row stay on the clicked item wherever it goes.
TEST(PstListingModel, SortingMovesTheHighlightWithItsItem) {
    pst::PstListRow rows[4];
    const char* subjects[] = {"delta", "alpha", "charlie", "bravo"};
    const char* senders[] = {"Zoe", "Yann", "Abe", "Xia"};
    for (int i = 0; i < 4; ++i) {
        rows[i].strSubject = subjects[i];
        rows[i].strFrom = senders[i];
        rows[i].ftTime = 130145616000000000ull + static_cast<uint64_t>(i) * 10000000ull;
    }
    CPstItemListModel model;
    model.SetKeptRows({&rows[0], &rows[1], &rows[2], &rows[3]});
    QTableView view;
    view.setModel(&model);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.setSelectionMode(QAbstractItemView::SingleSelection);
    view.resize(600, 200);
    view.show();
    ASSERT_EQ(ListingSubjectAt(model, 2), QStringLiteral("charlie"));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.visualRect(model.index(2, PST_COL_SUBJECT)).center());
    ASSERT_EQ(view.currentIndex().row(), 2);

    struct Step {
        int column;
        int row;  // where the clicked item lands
    };
    const Step steps[] = {
        {PST_COL_SUBJECT, 2},  // alpha bravo charlie delta
        {PST_COL_SUBJECT, 1},  // descending
        {PST_COL_FROM, 0},     // Abe first
        {PST_COL_DATE, 1},     // descending by time: bravo charlie alpha delta
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.column);
        model.SortByColumn(s.column);
        EXPECT_EQ(ListingSubjectAt(model, s.row), QStringLiteral("charlie"));
        EXPECT_EQ(view.currentIndex().row(), s.row);
        const QModelIndexList selected = view.selectionModel()->selectedRows();
        ASSERT_EQ(selected.size(), 1);
        EXPECT_EQ(ListingSubjectAt(model, selected.front().row()), QStringLiteral("charlie"));
    }
    test::SaveGrab(&view, "pst-list-sorted");
}

test::PstGenMessage ListingMail(const std::string& subject) {
    test::PstGenMessage m;
    m.subject = subject;
    m.senderName = "Ann Smith";
    m.body = "text";
    return m;
}

// A deleted mail of Inbox, then a deleted mail whose folder is gone: the
// orphan's log row follows a "Folder" row of Lost&Found, not Inbox's.
TEST(PstListingSink, LostAndFoundGetsItsFolderLogRowBeforeItsFirstItem) {
    test::TempDir dir;
    test::PstGenMessage orphan = ListingMail("orphan");
    orphan.parentNid = 0x7FE2;  // a folder id no node has
    test::PstGenSpec spec;
    spec.folders = {{"Inbox", "IPF.Note", {ListingMail("in inbox"), ListingMail("kept")}, {}, 0},
                    {"Sent Items", "IPF.Note", {orphan}, {}, 0}};
    const auto path = dir.path() / "listing.pst";
    std::string error;
    test::PstGenReport report;
    ASSERT_TRUE(test::Write(path, spec, error, &report)) << error;
    ASSERT_EQ(report.messageNids.size(), 3u);
    // "in inbox" and the orphan are deleted: their entries leave the live
    // part of their leaf pages.
    for (const size_t i : {size_t{0}, size_t{2}})
        ASSERT_TRUE(test::HideNode(path, spec.format, report, report.messageNids[i], error)) << error;

    pst::PstRecoveryState state;
    state.m_strPstSource = path.string();
    state.m_nPstKind = pst::PST_KIND_UNICODE;
    ASSERT_TRUE(pst::CPstScannerUnicode().ScanFile(state.m_indexUnicode, path.string(), nullptr, &error)) << error;
    PstPauseGate gate;
    PstListingSink sink(state, gate, [](PstEventBatch) {});
    ASSERT_TRUE(RunPstListingJob(state, sink, &error)) << error;

    std::vector<std::vector<std::string>> log;
    for (const pst::LoginfoPST& row : state.m_arrPstLog) log.push_back({row.strLabel, row.strValue});
    const std::string folder = LoadString(IDS_FOLDER), mail = LoadString(IDS_MESSAGE_MAIL);
    const std::vector<std::vector<std::string>> expected = {
        {folder, "Inbox"}, {mail, "in inbox"}, {folder, "Lost&Found"}, {mail, "orphan"}};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(state.m_nPstLogRows, 4);
}

// A live mail whose data block is garbled is listed (empty, of unknown
// state) beside a deleted one: its log row says it could not be read, not
// that it was recovered.
TEST(PstListingSink, AMailWhoseDataCannotBeReadIsNotLoggedAsRecovered) {
    test::TempDir dir;
    test::PstGenSpec spec;
    spec.folders = {{"Inbox", "IPF.Note", {ListingMail("garbled"), ListingMail("gone")}, {}, 0}};
    const auto path = dir.path() / "listing.pst";
    std::string error;
    test::PstGenReport report;
    ASSERT_TRUE(test::Write(path, spec, error, &report)) << error;
    ASSERT_EQ(report.messageNids.size(), 2u);
    const auto node = std::find_if(report.nodes.begin(), report.nodes.end(),
                                   [&](const test::PstGenNodeInfo& n) { return n.nid == report.messageNids[0]; });
    ASSERT_NE(node, report.nodes.end());
    std::vector<uint8_t> bytes = test::ReadBytes(path);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(node->dataOffset), node->dataSize, uint8_t{0x5A});
    test::WriteBytes(path, bytes);
    ASSERT_TRUE(test::HideNode(path, spec.format, report, report.messageNids[1], error)) << error;

    pst::PstRecoveryState state;
    state.m_strPstSource = path.string();
    state.m_nPstKind = pst::PST_KIND_UNICODE;
    ASSERT_TRUE(pst::CPstScannerUnicode().ScanFile(state.m_indexUnicode, path.string(), nullptr, &error)) << error;
    PstPauseGate gate;
    PstListingSink sink(state, gate, [](PstEventBatch) {});
    ASSERT_TRUE(RunPstListingJob(state, sink, &error)) << error;

    std::vector<std::vector<std::string>> log;
    for (const pst::LoginfoPST& row : state.m_arrPstLog) log.push_back({row.strLabel, row.strValue, row.strStatus});
    const std::string folder = LoadString(IDS_FOLDER), mail = LoadString(IDS_MESSAGE_MAIL),
                      recovered = LoadString(IDS_RECOVERED);
    const std::vector<std::vector<std::string>> expected = {
        {folder, "Inbox", recovered}, {mail, "", LoadString(IDS_PST_LOG_UNREADABLE)}, {mail, "gone", recovered}};
    EXPECT_EQ(log, expected);
}

}  // namespace
}  // namespace morvane
