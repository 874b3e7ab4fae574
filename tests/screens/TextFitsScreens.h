#pragma once
// What the text-fit sweeps share: the program's screens wired once, a drive
// list of the attached sample disk alone, a shown start screen, and a check
// of a dialog once shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>

#include <string>

#include "AttachedImagesOnly.h"
#include "ProgramScreens.h"
#include "ScreensTestEnv.h"
#include "TestPaths.h"
#include "TextFit.h"
#include "app/AppState.h"
#include "device/DriveList.h"
#include "device/DriveRecords.h"
#include "device/SectorIO.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/UiFonts.h"
#include "device/DeviceMap.h"

namespace morvane::test {

// The sample disk's node in the drive list.
inline DriveNode* SampleDiskNode() {
    for (DriveNode* n = TheApp().State().source.m_pDriveList; n; n = n->next)
        if (n->kind == NODE_FIXED_DISK && n->Disk()) return n;
    return nullptr;
}

// The family the program asks for when fontconfig would draw another one
// in its place (the font is not installed); empty when all are there.
inline QString MissingProgramFont() {
    for (const QFont& f : {DialogFont(), UiFont(QStringLiteral("Arial"), 14, true),
                           UiFont(QStringLiteral("Verdana"), 12), UiFont(QStringLiteral("Courier New"), 12)})
        if (QFontInfo(f).family() != f.family()) return f.family();
    return {};
}

// Each sweep: the program's fonts drawn as themselves (their packages
// installed), the sample disk attached (else skipped, as the other screen
// tests do), every screen of the program wired, the drive list of it alone.
class TextFits : public ::testing::Test {
protected:
    void SetUp() override {
        if (const QString missing = MissingProgramFont(); !missing.isEmpty()) {
            if (UnderCi()) FAIL() << missing.toStdString() << " is expected under CI (fonts-liberation, fonts-dejavu)";
            GTEST_SKIP() << missing.toStdString() << " is not installed: the screens would be measured in another font";
        }
        if (!SampleAttached()) GTEST_SKIP() << FixtureMissingReason("sample-disk.img");
        static const bool wired = (RegisterProgramScreens(), true);
        (void)wired;
        KeepOnlyAttachedImages();
    }
};

// A shown start screen with its device watcher held.
struct StartScreen {
    StartScreen() : frame(TheApp()) {
        frame.Create();
        frame.show();
        QApplication::processEvents();
        HoldDeviceWatcher(content());
    }
    ~StartScreen() {
        if (CZOKRADlg* c = content()) c->CloseOptionPanel();
        QApplication::processEvents();
    }
    CZOKRADlg* content() const { return frame.ContentDialog(); }
    // Opens the feature bar's page named title, as a click on its header does.
    void Open(CSliderButton* bar, const char* title) {
        const int index = bar->FindPage(title);
        ASSERT_GE(index, 0) << title;
        if (!bar->Pages()[static_cast<size_t>(index)].bOpen) bar->OnHeaderClicked(index);
        QApplication::processEvents();
    }
    CTransLayerDlg frame;
};

template <class Dialog>
void ExpectShownDialogFits(Dialog& dlg, const std::string& name) {
    dlg.show();
    QApplication::processEvents();
    ExpectTextsFit(&dlg, name);
}

}  // namespace morvane::test
