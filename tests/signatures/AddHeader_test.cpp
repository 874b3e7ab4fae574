// The header editor driven as a user would, on the offscreen platform.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "TestPaths.h"
#include "app/AppState.h"
#include "gui/signatures/AddHeader.h"
#include "signatures/HeaderList.h"

namespace morvane {
namespace {

// Looks a control up by its object name, which is the control's number as text. A missing one is
// recorded as a failure with its id and null is still returned, since ASSERT_NE cannot be used in
// a function that returns a value.
template <class W>
W* Find(QWidget& dlg, const char* id) {
    W* w = dlg.findChild<W*>(QString::fromLatin1(id));
    EXPECT_NE(w, nullptr) << id;
    return w;
}

TEST(AddHeaderDialog, NewEntryIsCheckedThenAppended) {
    test::TempDir dir;
    AppState app;
    // The entry is read back from this directory at the end, so the dialog must write its header
    // file here.
    app.config.m_strInstallPath = dir.path().string();
    CAddHeader dlg(app, nullptr);
    std::vector<std::string> messages;
    dlg.m_fnShowMessage = [&](const std::string& m) { messages.push_back(m); };
    dlg.show();

    auto* ok = Find<QPushButton>(dlg, "1");
    EXPECT_FALSE(ok->isEnabled());
    Find<QLineEdit>(dlg, "1130")->setText("My Type");
    Find<QLineEdit>(dlg, "1123")->setText("myt");
    Find<QLineEdit>(dlg, "1125")->setText("01-ff");
    // Name, extension and header bytes alone do not enable OK; it waits for the offset in 1127.
    EXPECT_FALSE(ok->isEnabled());
    Find<QLineEdit>(dlg, "1127")->setText("12");
    // The malformed "01-ff" does not hold the button back: the format is checked only on the
    // click.
    EXPECT_TRUE(ok->isEnabled());
    Find<QLineEdit>(dlg, "1126")->setText("2");
    Find<QComboBox>(dlg, "1128")->setCurrentIndex(4);

    ok->click();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Invalid header format. Follow instructions given on top of the dialog box.");
    EXPECT_TRUE(dlg.isVisible());

    Find<QLineEdit>(dlg, "1125")->setText("01 ff");
    Find<QToolButton>(dlg, "1129")->click();  // MB -> KB
    EXPECT_EQ(Find<QLineEdit>(dlg, "1126")->text(), "2048");
    EXPECT_EQ(Find<QLineEdit>(dlg, "1124")->text(), "KB");
    dlg.grab().save(QString::fromStdString((test::GrabDir() / "signatures_add_header.png").string()));
    ok->click();
    // Still the one message from the first click, so the second was accepted silently.
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);

    HeaderList back;
    ASSERT_TRUE(ReadHeaderFile(dir.path() / kHeaderFileName, back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].m_strName, u"My Type");
    EXPECT_EQ(back[0].m_nSignatureOffset, 12);
    EXPECT_EQ(back[0].m_nSignatureLength, 2);
    // Kept in bytes whatever the unit shown: 2 MB became 2048 KB, and 2048 * 1024 = 2097152.
    EXPECT_EQ(back[0].m_nMaxSize, 2097152u);
    EXPECT_EQ(back[0].m_nSizeUnit, HEADER_UNIT_KB);
    EXPECT_EQ(back[0].m_nGroup, 4);
    EXPECT_EQ(back[0].m_nTypeCode, 0);
}

TEST(AddHeaderDialog, PresetEditTouchesOnlyTheSize) {
    AppState app;
    HeaderEntry preset = BuiltInHeaderList()[0];
    const HeaderEntry before = preset;
    CAddHeader dlg(app, &preset);
    // No message is expected here, so one that comes fails the test with its text.
    dlg.m_fnShowMessage = [](const std::string& m) { ADD_FAILURE() << m; };
    EXPECT_FALSE(Find<QLineEdit>(dlg, "1125")->isEnabled());
    EXPECT_FALSE(Find<QLineEdit>(dlg, "1130")->isEnabled());
    EXPECT_EQ(Find<QLineEdit>(dlg, "1125")->text(), "ff d8 ff");
    Find<QLineEdit>(dlg, "1126")->setText("7");
    Find<QPushButton>(dlg, "1")->click();
    EXPECT_EQ(preset.m_nMaxSize, 7u * 1048576u);
    // With the old size put back, one comparison shows that the edit, made in place through the
    // pointer, changed nothing else.
    preset.m_nMaxSize = before.m_nMaxSize;
    EXPECT_EQ(preset, before);
}

}  // namespace
}  // namespace morvane
