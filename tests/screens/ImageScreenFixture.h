#pragma once
// A start screen on the Disk Tools tab with the Disk Image page open, for
// the page's and the sector range dialog's tests.
#include <gtest/gtest.h>

#include <QApplication>

#include "ScreensTestEnv.h"
#include "gui/start/DiskImagePage.h"
#include "gui/start/FeatureBar.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TransLayerDlg.h"
#include "gui/start/ZOKRADlg.h"

namespace morvane::test {

struct ImageScreen {
    ImageScreen() : frame(TheApp()) {
        frame.Create();
        frame.show();
        QApplication::processEvents();
        HoldDeviceWatcher(content());
        content()->OnTabTools();
        CSliderButton* bar = content()->BarTools();
        const int index = bar->FindPage("Create Drive Image");
        EXPECT_GE(index, 0);
        if (index >= 0 && !bar->Pages()[static_cast<size_t>(index)].bOpen) bar->OnHeaderClicked(index);
        QApplication::processEvents();
    }
    ~ImageScreen() {
        if (CZOKRADlg* c = content()) c->CloseOptionPanel();
        QApplication::processEvents();
    }
    CZOKRADlg* content() const { return frame.ContentDialog(); }
    CDiskImage* page() const { return qobject_cast<CDiskImage*>(content()->Page(StartPage::Image)); }
    CSliderOptionDlg* panel() const { return content()->OptionPanel(); }
    CTransLayerDlg frame;
};

}  // namespace morvane::test
