/*
 * Checks that OnScanFinished resets the run flags each time and raises the results flag once the
 * found list holds more than its root; one AppState is carried through all steps, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "app/AppLifecycle.h"
#include "app/AppState.h"
#include "scan/EngineDispatch.h"
#include "scan/FoundList.h"

namespace morvane {
namespace {

TEST(OnScanFinished, ClearsRunFlagsAndSetsResultsOnlyWithItems) {
    AppState app;
    app.scan.m_bScanRunning = 1;
    app.scan.m_bAbort = 1;
    app.scan.m_bConsoleBusy = 1;
    OnScanFinished(app);
    EXPECT_EQ(app.scan.m_bScanRunning, 0);
    EXPECT_EQ(app.scan.m_bAbort, 0);
    EXPECT_EQ(app.scan.m_bConsoleBusy, 0);
    EXPECT_EQ(app.scan.m_bScanHasResults, 0);  // no context

    app.scan.m_pEngineContext = std::make_unique<EngineContext>(EngineKind::Ntfs);
    app.scan.m_pFoundList = std::make_shared<FoundList>();
    app.scan.m_pFoundList->InsertRootNode(5, u"root");
    // Context and list both exist from here on, so only the number of items decides the flag.
    OnScanFinished(app);
    EXPECT_EQ(app.scan.m_bScanHasResults, 0);  // the root alone is no result

    FoundItem item{};
    item.attr = FOUND_ATTR_FILE;
    app.scan.m_pFoundList->AddFoundItem(item, u"a.txt");
    OnScanFinished(app);
    EXPECT_EQ(app.scan.m_bScanHasResults, 1);

    app.scan.m_pFoundList->DeleteAllFound();
    OnScanFinished(app);
    EXPECT_EQ(app.scan.m_bScanHasResults, 1);  // never cleared here
}

}  // namespace
}  // namespace morvane
