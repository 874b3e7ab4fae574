// The Disk Clone page and the registration of the clone's screens. See
// DiskClonePage.h.
#include "gui/disktools/DiskClonePage.h"

#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QStandardItemModel>

#include <utility>

#include "app/AppState.h"
#include "device/DriveRecords.h"
#include "gui/disktools/DiskCloning.h"
#include "gui/disktools/DiskToolScreens.h"
#include "gui/disktools/ToolWindowParts.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/StartPages.h"
#include "gui/start/TaskRouting.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "res/StringIds.h"

namespace morvane {

namespace {

using disktoolui::kDriveListWalkLimit;
using disktoolui::kPageBack;

}  // namespace

// A disk with a name, serial S1, size text "500 GB" and drive byte 0x81 reads as the name followed
// by "[S1] 500 GB (Disk 1)"; without name and serial only "500 GB (Disk 1)" is left. A node
// without disk details gives an empty text.
QString CloneDiskText(const DriveNode& node) {
    const DiskDetail* d = node.Disk();
    if (!d) return {};
    // The disk's name first: two disks of one size differ by it alone. A
    // serial number is shown where the disk has one.
    QString text = QString::fromStdString(DiskListName(*d));
    const QString serial = d->identity ? QString::fromLocal8Bit(d->identity->serial) : QString();
    if (!serial.isEmpty()) text += QStringLiteral(" [%1]").arg(serial);
    if (!text.isEmpty()) text += QLatin1Char(' ');
    // The placeholders are filled before the name is joined on, so a percent sign in a disk's name
    // is not taken for one.
    return text + QStringLiteral("%1 (Disk %2)")
                      .arg(QString::fromStdString(d->sizeText))
                      .arg(static_cast<int>(d->driveByte) - 0x80);
}

CDiskClone::CDiskClone(CZOKRAApp& app, QWidget* parent) : QWidget(parent), m_app(app), m_state(app.State()) {
    setObjectName(QStringLiteral("135"));
    setFont(DialogFont());
    resize(488, 250);
    // Build creates the widgets that Relayout places and FillDiskCombos fills, so it has to come
    // first.
    Build();
    Relayout();
    FillDiskCombos();
}

void CDiskClone::Build() {
    auto label = [&](const QString& text) {
        auto* l = new QLabel(text, this);
        l->setFont(m_app.m_fontBold14);
        l->setAttribute(Qt::WA_TranslucentBackground);
        return l;
    };
    auto combo = [&](int id) {
        auto* c = new QComboBox(this);
        c->setObjectName(ControlName(id));
        c->setFont(m_app.m_fontBold14);
        c->setMaxVisibleItems(12);
        return c;
    };
    m_labelSource = label(QStringLiteral("Select Source Disk:"));
    m_comboSource = combo(IDC_CLONE_SOURCE_COMBO);
    m_labelDest = label(QStringLiteral("Select Destination Disk:"));
    m_comboDest = combo(IDC_CLONE_DEST_COMBO);
    m_message = new QLabel(this);
    m_message->setObjectName(ControlName(IDC_CLONE_MESSAGE));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setAttribute(Qt::WA_TranslucentBackground);
    QPalette pal = m_message->palette();
    pal.setColor(QPalette::WindowText, QColor(255, 0, 0));
    m_message->setPalette(pal);
    // The lists are connected before their first fill, so m_bFilling has to hold back the signals
    // that filling sends.
    connect(m_comboSource, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] { OnSourceChanged(); });
    connect(m_comboDest, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] { OnDestChanged(); });
}

void CDiskClone::Relayout() {
    // A page 488 wide gives controls 448 wide, and they never go below 200. The three blocks start
    // at 16, 80 and 144.
    const int W = std::max(200, width() - 40);
    int y = 16;
    m_labelSource->setGeometry(20, y, W, 20);
    m_comboSource->setGeometry(20, y + 22, W, 26);
    y += 64;
    m_labelDest->setGeometry(20, y, W, 20);
    m_comboDest->setGeometry(20, y + 22, W, 26);
    y += 64;
    m_message->setGeometry(20, y, W, 40);
}

void CDiskClone::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    Relayout();
}

void CDiskClone::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorRef(kPageBack));
}

void CDiskClone::RefreshDriveLists() {
    // The two disks chosen stay chosen under the numbers the refresh gave
    // them; a disk that went away leaves its list unchosen.
    const CZOKRADlg* main = CZOKRADlg::Current();
    // The index is tested first because an unchosen list has no data, which toInt would turn into
    // 0, a valid disk number.
    const int source = m_comboSource->currentIndex() >= 0 ? m_comboSource->currentData().toInt() : -1;
    const int dest = m_comboDest->currentIndex() >= 0 ? m_comboDest->currentData().toInt() : -1;
    // The refill leaves both lists unchosen, so the numbers had to be read before it. Without a
    // main window there is no renumbering to follow, and they stay unchosen.
    FillDiskCombos();
    if (!main) return;
    // FillDiskCombos has just dropped the flag. It is raised again because setCurrentIndex would
    // otherwise reach OnChanged and treat the restored choice as a new one.
    m_bFilling = true;
    for (const auto& [combo, disk] : {std::pair{m_comboSource, source}, std::pair{m_comboDest, dest}}) {
        // A disk that was not chosen or has gone gives a negative number, and findData gives -1
        // for one no longer listed; each leaves the list unchosen.
        const int now = disk >= 0 ? main->LastRenumbering().After(disk) : -1;
        combo->setCurrentIndex(now >= 0 ? combo->findData(now) : -1);
    }
    m_bFilling = false;
}

void CDiskClone::FillDiskCombos() {
    // Adding the first item to an empty QComboBox makes it current and sends a change signal, so
    // OnChanged is held off until the lists are complete.
    m_bFilling = true;
    m_comboSource->clear();
    m_comboDest->clear();
    m_message->clear();
    size_t guard = 0;
    // The guard ends the walk after kDriveListWalkLimit nodes even if the links never reach null.
    for (const DriveNode* n = m_state.source.m_pDriveList; n && guard < kDriveListWalkLimit; n = n->next, ++guard) {
        if (n->kind != NODE_FIXED_DISK || !n->Disk()) continue;
        const QString text = CloneDiskText(*n);
        const int disk = static_cast<int>(n->Disk()->driveByte) - 0x80;
        m_comboSource->addItem(text, disk);
        m_comboDest->addItem(text, disk);
    }
    // Both lists in the order of their texts.
    for (QComboBox* c : {m_comboSource, m_comboDest}) {
        // Each item's disk number moves with its text, so after sorting a row is identified by its
        // data and not by its place in the drive list.
        c->model()->sort(0);
        // Filling has left a row current; -1 clears it, so that no disk counts as chosen until
        // someone picks it.
        c->setCurrentIndex(-1);
    }
    m_bFilling = false;
}

void CDiskClone::OnSourceChanged() { OnChanged(m_comboDest); }
void CDiskClone::OnDestChanged() { OnChanged(m_comboSource); }

// Runs after a change in either list, with the opposite list passed in. After the first choice the
// other is still empty, so it only closes the panel and clears the message; once both are set, the
// pair is checked and the options open if it passes.
void CDiskClone::OnChanged(QComboBox* other) {
    if (m_bFilling) return;
    // An earlier pair's panel must not stay open for this one.
    if (CZOKRADlg* main = CZOKRADlg::Current()) main->CloseOptionPanel();
    m_message->clear();
    if (other->currentIndex() < 0) return;
    if (ValidateSelection()) OpenSourceOptions(FEATURE_CLONE, SELECT_DISK, TAB_TOOLS);
}

// Tests run from cheap to costly: both chosen and different, both still listed, then the check of
// the devices. The first failure puts its message on the page and returns false.
bool CDiskClone::ValidateSelection() {
    const int si = m_comboSource->currentIndex(), di = m_comboDest->currentIndex();
    const int source = si < 0 ? -1 : m_comboSource->itemData(si).toInt();
    // The defaults -1 and -2 differ, so two unchosen lists do not look like the same disk.
    const int dest = di < 0 ? -2 : m_comboDest->itemData(di).toInt();
    if (si < 0 || di < 0 || source == dest) {
        m_message->setText(StringText(IDS_SAME_SOURCE_AND_DESTINATION));
        return false;
    }
    // The rows stand for disks by number; a disk that left the list is no choice.
    const DriveNode* sourceNode = LocalDiskNumbered(m_state, source);
    const DriveNode* destNode = LocalDiskNumbered(m_state, dest);
    if (!sourceNode || !destNode) {
        m_message->setText(StringText(IDS_CLONE_CANNOT_OPEN));
        return false;
    }
    // The devices themselves decide: their sizes, what is mounted, what holds "/".
    const CloneCheck check = CheckCloneDisks(source, dest, m_view ? *m_view : ReadCloneSystemView());
    if (!check.ok()) {
        m_message->setText(QString::fromStdString(check.message));
        return false;
    }
    DiskToolsRecord& tools = m_state.disktools;
    // The pair is recorded only after every test has passed, so a refused choice does not enter
    // the record.
    tools.m_nCloneSourceDisk = source;
    tools.m_nCloneDestDisk = dest;
    m_message->clear();
    return true;
}

// The result says only that the disk is listed, not that the pair was accepted. Choosing goes
// through the change signal and so through OnChanged, but a row that is already current sends no
// signal and is not checked again.
bool CDiskClone::ChooseDisk(bool source, int disk) {
    QComboBox* c = source ? m_comboSource : m_comboDest;
    const int row = c->findData(disk);
    if (row < 0) return false;
    c->setCurrentIndex(row);
    return true;
}

// Only registers; nothing is built yet. The factory makes a new page at each call, owned by the
// parent it is given, and the task hook ignores its arguments and hands back the result of
// RunDiskCloning.
void RegisterDiskCloneScreens() {
    SetStartPageFactory(StartPage::Clone,
                        [](CZOKRAApp& app, QWidget* parent) -> QWidget* { return new CDiskClone(app, parent); });
    SetTaskScreenHook(TaskScreen::DiskCloning,
                      [](CZOKRAApp& app, QWidget* parent, const TaskArgs&) { return RunDiskCloning(app, parent); });
}

}  // namespace morvane
