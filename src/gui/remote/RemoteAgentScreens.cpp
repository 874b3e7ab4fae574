/*
 * Provides the Qt screens for recovering data from another machine through an agent: a connection
 * page with a volume list and a disk list, and a dialog that browses the agent's folders for a
 * destination. Connecting leads to RefreshLists, which fills both lists from the drive list in
 * AppState; a click then stores the chosen node and its sector range there and opens the option
 * panel. The folder dialog uses the same agent client and leaves the chosen path in AppState. The
 * volume row counter is shared by the two functions that add volume rows, so FillDriveLists, which
 * resets it, has to run before lost volumes are appended.
 */
#include "app/RemoteHost.h"
#include "gui/remote/RemoteAgentScreens.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>

#include <arpa/inet.h>

#include "app/AppState.h"
#include "app/Services.h"
#include "device/DriveRecords.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/RowKeys.h"
#include "gui/ui/ColumnWidths.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/GradientDialog.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/XColorListCtrl.h"
#include "remote/FirewallException.h"
#include "remote/RemoteAgentClient.h"
#include "remote/RemoteAgentSource.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "save/SaveLogic.h"

namespace morvane {

// The index at which the next volume row is inserted. FillDriveLists sets it to 0 and counts the
// regular volumes; AddRemoteLostVolumeRow carries on from there, so after either adds a row, that
// row is at this value minus 1.
int g_nRemoteVolumeRows = 0;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
QString Text(unsigned id) { return Q(LoadString(id)); }

// Dialog units of the templates to pixels at 96 DPI (8-point dialog font).
QRect Du(int x, int y, int w, int h) { return QRect(x * 3 / 2, y * 13 / 8, w * 3 / 2, h * 13 / 8); }

// The control id becomes the object name, so a widget can be found by its number. The parent owns
// the widget and deletes it.
template <class W>
W* Make(QWidget* parent, int id, const QRect& rc) {
    auto* w = new W(parent);
    w->setObjectName(QString::number(id));
    w->setGeometry(rc);
    return w;
}

// Plain text format keeps Qt from reading markup into a text that happens to contain tags.
QLabel* Static(QWidget* parent, int id, const QString& text, const QRect& rc) {
    auto* l = Make<QLabel>(parent, id, rc);
    l->setText(text);
    l->setTextFormat(Qt::PlainText);
    return l;
}

void ShowBox(const QString& text, unsigned picture, unsigned style) { CMessageBox::Show(text, picture, style); }

// The first IPv4 address of this machine: the page's preset address.
QString LocalIpv4() {
    std::string name;
    if (!GetLocalHostName(name)) return QStringLiteral("127.0.0.1");
    // The address comes back in host byte order, with 0 taken as unresolved; htonl puts it in the
    // network order inet_ntop expects, so 0x7F000001 prints as 127.0.0.1.
    const uint32_t a = ResolveHostAddress(name);
    if (a == 0) return QStringLiteral("127.0.0.1");
    in_addr in{htonl(a)};
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in, buf, sizeof buf);
    return QString::fromLatin1(buf);
}

}  // namespace

// Hands the box's answer straight back, so whoever asks through the sink gets it as the return
// value.
int CMessageBoxQuestionSink::Ask(const std::string& text, int picture, int style) {
    return CMessageBox::Show(Q(text), static_cast<unsigned>(picture), static_cast<unsigned>(style));
}

// ---- CRemoteRecovery --------------------------------------------------------------------

CRemoteRecovery::CRemoteRecovery(AppState& app, QWidget* parent) : QWidget(parent), m_app(app) {
    setObjectName(QStringLiteral("285"));
    // Du works in whole numbers and rounds down: 323 x 220 units become 484 x 357 pixels.
    resize(Du(0, 0, 323, 220).size());
    // Without auto fill a plain child widget would not paint the Window colour set below.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xF4, 0xFF, 0xF1));  // 0xF1FFF4
    setPalette(pal);

    for (const QRect& rc : {Du(9, 5, 313, 58), Du(9, 70, 313, 75), Du(9, 153, 313, 63)}) {
        auto* frame = new QGroupBox(this);
        frame->setGeometry(rc);
    }
    Static(this, 1356, QStringLiteral("Enter remote machine details to connect"), Du(14, 0, 230, 10));
    Static(this, 1359, QStringLiteral("IP Address: "), Du(14, 18, 42, 10));
    m_ipAddress = Make<QLineEdit>(this, 1352, Du(56, 16, 83, 15));
    // Four decimal octets; the text is checked again when connecting.
    m_ipAddress->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("^((25[0-5]|2[0-4]\\d|1?\\d?\\d)(\\.(?!$)|$)){0,4}$")), m_ipAddress));
    Static(this, 1360, QStringLiteral("Port:"), Du(144, 18, 20, 10));
    m_editPort = Make<QLineEdit>(this, 1353, Du(164, 16, 30, 14));
    // This limits the typing to five digits, so an empty text or 99999 still gets through;
    // OnConnect checks the range.
    m_editPort->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("^\\d{0,5}$")), m_editPort));
    Static(this, 1361, QStringLiteral("must match with agent"), Du(144, 32, 100, 10));
    m_status = Static(this, 1362, QString(), Du(14, 43, 230, 16));
    m_btnConnect = Make<QPushButton>(this, 1059, Du(249, 10, 70, 14));
    m_btnConnect->setText(QStringLiteral("Connect"));
    auto* log = Make<QPushButton>(this, 1067, Du(249, 26, 70, 14));
    log->setText(QStringLiteral("Status Log"));
    auto* help = Make<QPushButton>(this, 1009, Du(249, 41, 70, 14));
    help->setText(QStringLiteral("Help"));
    Static(this, 1357, QStringLiteral("Select volume to recover data"), Du(14, 66, 200, 10));
    Static(this, 1358, QStringLiteral("Select hard disk to search lost volume"), Du(14, 149, 200, 10));

    m_listVolumes = Make<CXColorListCtrl>(this, 1354, Du(13, 77, 305, 64));
    m_listDisks = Make<CXColorListCtrl>(this, 1355, Du(13, 161, 305, 51));
    for (CXColorListCtrl* list : {m_listVolumes, m_listDisks}) {
        list->m_crEvenRow = 0xCEE9DD;
        list->m_crOddRow = 0xFAF8F6;
        list->m_crLostText = 0x966400;
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setSelectionBehavior(QAbstractItemView::SelectRows);
        list->setEditTriggers(QAbstractItemView::NoEditTriggers);
        list->horizontalHeader()->setSectionsClickable(false);
        list->setShowGrid(true);
    }
    const int vw = m_listVolumes->width();
    const unsigned volCols[] = {126, 127, 128, 129, 130};
    for (int c = 0; c < 5; ++c)
        m_listVolumes->InsertColumn(c, Text(volCols[c]), c == 4 ? LVCFMT_RIGHT : LVCFMT_LEFT, vw / 5);
    const int dw = m_listDisks->width();
    const unsigned diskCols[] = {131, 132, 128, 133, 130};
    // Divisors of the list width, not widths: a width of 457 gives columns of 114, 91, 91, 65 and
    // 91 pixels, 452 in all, so they fit without scrolling.
    const int diskDiv[] = {4, 5, 5, 7, 5};
    for (int c = 0; c < 5; ++c)
        m_listDisks->InsertColumn(c, Text(diskCols[c]), c == 4 ? LVCFMT_RIGHT : LVCFMT_LEFT, dw / diskDiv[c]);
    // The columns keep these shares while the rows fit them; a long label or
    // a size widens its column.
    SetYieldingColumns(m_listVolumes, {1, 0});  // a long label, then a long name, leaves the other columns in view
    KeepColumnsFitted(m_listVolumes, {1, 1, 1, 1, 1});
    // The same proportions as the divisors above, in 140ths: 140/4 = 35, 140/5 = 28 and 140/7 =
    // 20. Change both together, or the columns shift when they are fitted.
    KeepColumnsFitted(m_listDisks, {35, 28, 28, 20, 28});

    connect(m_btnConnect, &QPushButton::clicked, this, [this] { OnConnect(); });
    // The callback is tested at the click, not here, so the owner may set it after construction or
    // leave it empty.
    connect(log, &QPushButton::clicked, this, [this] {
        if (m_showStatusLog) m_showStatusLog();
    });
    connect(help, &QPushButton::clicked, this, [this] {
        if (m_showHelp) m_showHelp();
    });
    connect(m_listVolumes, &QTableWidget::cellClicked, this, [this](int row, int) { OnClickVolumeList(row); });
    connect(m_listDisks, &QTableWidget::cellClicked, this, [this](int row, int) { OnClickDiskList(row); });
    // A row reached by the keyboard is chosen as a click chooses it.
    OnKeyboardRowMove(m_listVolumes, [this](int row) { OnClickVolumeList(row); });
    OnKeyboardRowMove(m_listDisks, [this](int row) { OnClickDiskList(row); });
    // Comes last because it writes to the edit fields, the status label and both lists created
    // above.
    OnInitDialog();
}

// The client belongs to the application state and can outlive this page, while the sink is a
// member of the page, so the client must not keep a pointer to it. The comparison leaves a sink
// that someone else has installed since in place.
CRemoteRecovery::~CRemoteRecovery() {
    if (m_app.remote.m_pAgentClient && m_app.remote.m_pAgentClient->MessageSink() == &m_sink)
        m_app.remote.m_pAgentClient->SetMessageSink(nullptr);
}

// Fills in the preset address and port first, then overwrites them with those of an existing
// client, so reopening the page shows the last connection's details.
void CRemoteRecovery::OnInitDialog() {
    m_ipAddress->setText(LocalIpv4());
    m_editPort->setMaxLength(5);
    m_editPort->setText(QStringLiteral("2000"));
    if (m_app.remote.m_bRemoteConnected) {
        // The lists are refilled only while the stored drive data counts as current; otherwise the
        // status line asks for a new connection and the lists stay empty.
        if (!m_app.remote.m_bRemoteRefreshNeeded) RefreshLists();
        else m_status->setText(Text(IDS_RECONNECT_TO_REFRESH));
    }
    if (m_app.remote.m_pAgentClient) {
        m_ipAddress->setText(Q(m_app.remote.m_pAgentClient->m_strHost));
        m_editPort->setText(Q(m_app.remote.m_pAgentClient->m_strPort));
    }
}

// Checks the port, settles what happens to an existing connection, resets the state, adds the
// firewall entries and only then connects. A refused port or a declined question returns before
// the connection flags are touched.
void CRemoteRecovery::OnConnect() {
    bool isNumber = false;
    // An empty text fails the conversion and is refused like a port out of range. 1025 is the
    // lowest port accepted, so 1024 brings up the error box.
    const long port = m_editPort->text().toLong(&isNumber);
    if (!isNumber || port < 1025 || port > 65535) {
        ShowBox(Text(IDS_INVALID_PORT), MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        return;
    }
    // Held as a pointer because the client may be released and replaced further down.
    CRemoteAgentClient* client = &EnsureAgentClient(m_app);
    if (m_closeOptionPanel) m_closeOptionPanel();
    if (client->m_nConnected) {
        m_status->clear();
        if (CMessageBox::Show(Q(client->m_strHost) + Text(IDS_ASK_FRESH_CONNECTION), MSGBOX_PICTURE_QUESTION,
                              MSGBOX_STYLE_YES_NO) != ANSWER_YES)
            return;
        // The old client is gone after this call, so the pointer has to be fetched again before
        // its next use.
        ReleaseAgentClient(m_app);
        client = &EnsureAgentClient(m_app);
    }
    // Set before Connect so that a question raised while connecting already reaches the message
    // box.
    client->SetMessageSink(&m_sink);
    // Both flags take their "not connected" values before the attempt, so a failure needs no
    // clean-up; success turns them round after the lists are filled.
    m_app.remote.m_bRemoteConnected = 0;
    m_app.remote.m_bRemoteRefreshNeeded = 1;
    m_status->clear();

    CWindowsFirewall firewall([this](std::string_view text) { m_app.AddLog(text); });
    // A firewall that cannot be initialised only skips the two entries; the connection is tried
    // all the same.
    if (firewall.Initialize() == FW_NOERROR) {
        firewall.AddApp(QCoreApplication::applicationFilePath().toStdString());
        firewall.AddPort(port);
        firewall.Release();
    }

    if (client->Connect(m_ipAddress->text().toStdString(), m_editPort->text().toStdString())) {
        m_status->setText(Text(IDS_REMOTE_CONNECTED));
        m_app.AddLog(LoadString(IDS_REMOTE_CONNECTED));
        // The source kind changes only on this branch, so a failed attempt leaves this method
        // without switching to the remote source.
        m_app.source.m_nSourceKind = SOURCE_REMOTE;
        RefreshLists();
        m_app.remote.m_bRemoteConnected = 1;
        m_app.remote.m_bRemoteRefreshNeeded = 0;
    } else {
        m_status->setText(Text(IDS_SOCKET_ERROR));
        m_app.AddLog(LoadString(IDS_SOCKET_ERROR));
    }
}

// Rebuilds both lists and puts the selection back. The held state must be taken before the rows
// are deleted, and the row maps are cleared together with the lists so that row numbers and nodes
// keep matching.
void CRemoteRecovery::RefreshLists() {
    // The chosen row and the scroll stay where that source is still listed;
    // with none chosen, a refill after a lost-volume search shows the last
    // lost volume found.
    const CSourceRows::Held volumesHeld = m_volumeRows.Hold(m_listVolumes);
    const CSourceRows::Held disksHeld = m_diskRows.Hold(m_listDisks);
    m_listVolumes->DeleteAllItems();
    m_listDisks->DeleteAllItems();
    m_volumeRows.Clear();
    m_diskRows.Clear();
    FillDriveLists();
    // A second walk over the drive list, so lost volumes come after all the regular ones whatever
    // their place in the list.
    if (m_app.scaninfo.m_bLostOnRemote) {
        // The guard ends the walk after 1048576 nodes, so a list linked back into itself cannot
        // hang the page. The other walks here use the same limit.
        size_t guard = 0;
        for (DriveNode* n = m_app.source.m_pDriveList; n && guard < (1u << 20); n = n->next, ++guard) {
            // The call below returns nothing, so a grown row count is the sign that the node got a
            // row. With three regular volumes in rows 0 to 2 the counter stands at 3; the first
            // lost volume goes into row 3, the counter becomes 4, and the node is recorded under 4
            // - 1 = 3.
            const int rows = m_listVolumes->GetItemCount();
            AddRemoteLostVolumeRow(*m_listVolumes, *n);
            if (m_listVolumes->GetItemCount() > rows) m_volumeRows.Insert(g_nRemoteVolumeRows - 1, *n);
        }
    }
    m_diskRows.Restore(m_listDisks, disksHeld);
    if (m_volumeRows.Restore(m_listVolumes, volumesHeld) < 0 && !volumesHeld.chosen && m_app.scaninfo.m_bLostOnRemote) {
        // An empty list gives -1 here, and then nothing is selected.
        const int last = m_listVolumes->GetItemCount() - 1;
        if (last >= 0) {
            m_listVolumes->selectRow(last);
            m_listVolumes->scrollToItem(m_listVolumes->item(last, 0));
        }
    }
}

// Sorts the drive list's nodes into the two lists by kind and records the node behind each row.
// Nodes of other kinds, or without their detail record, are passed over. It only adds rows, so the
// caller empties the lists first.
void CRemoteRecovery::FillDriveLists() {
    g_nRemoteVolumeRows = 0;
    int diskRow = 0;
    size_t guard = 0;
    for (DriveNode* n = m_app.source.m_pDriveList; n && guard < (1u << 20); n = n->next, ++guard) {
        if (n->kind == NODE_REMOTE_DISK && n->Disk()) {
            const DiskDetail& d = *n->Disk();
            // A disk without an identity record is still listed, with an empty model.
            const std::string model = d.identity ? d.identity->model : std::string();
            const int row = m_listDisks->InsertItem(diskRow++, Q(model));
            m_listDisks->SetItemText(row, 1, Q(GetDiskVendorName(model)));
            m_listDisks->SetItemText(row, 2, Text(IDS_PHYSICAL_DRIVE));
            // Drive byte 0x80 shows as 0 and 0x81 as 1. OnClickDiskList finds the disk again by
            // this very text, so the two conversions have to stay the same.
            m_listDisks->SetItemText(row, 3, QString::number(static_cast<int>(d.driveByte) - 0x80));
            m_listDisks->SetItemText(row, 4, Q(d.sizeText));
            m_diskRows.Insert(row, *n);
        } else if (n->kind == NODE_REMOTE_VOLUME && n->Volume() && n->Volume()->typeText == "FIXED") {
            // Only volumes of type "FIXED" get here, the same condition under which
            // OnClickVolumeList accepts a regular volume.
            const VolumeDetail& v = *n->Volume();
            // OnClickVolumeList reads columns 0 and 3 back, the root path to match the node and
            // the file system to accept the row, so their positions must not change on one side
            // alone.
            const int row = m_listVolumes->InsertItem(g_nRemoteVolumeRows++, Q(v.rootPath));
            m_listVolumes->SetItemText(row, 1, Q(v.label));
            m_listVolumes->SetItemText(row, 2, Q(v.typeText));
            m_listVolumes->SetItemText(row, 3, Q(v.fsName));
            m_listVolumes->SetItemText(row, 4, Q(v.sizeText));
            m_volumeRows.Insert(row, *n);
        }
    }
}

// Appends a row for a lost volume and does nothing for any other node. It also writes the label
// and type text into the node itself, so they stay there after the list is emptied; a later refill
// writes the same values again.
void AddRemoteLostVolumeRow(CXColorListCtrl& list, DriveNode& node) {
    if (node.kind != NODE_REMOTE_LOST_QUICK && node.kind != NODE_REMOTE_LOST_DEEP) return;
    // Any of the low four flag bits keeps the volume out of the list: 0x10 passes, 0x01 does not.
    if ((node.flags & 0x0F) != 0) return;
    VolumeDetail* v = node.Volume();
    if (!v) return;
    // Disk byte 0x81 and start sector 2048 give "Disk_1_Sec_2048".
    char label[64];
    std::snprintf(label, sizeof label, "Disk_%d_Sec_%ld", static_cast<int>(v->diskByte) - 0x80,
                  static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(v->startSector))));
    v->label = label;
    v->typeText = "FIXED_LOST";
    const int row = list.InsertItem(g_nRemoteVolumeRows++, Q(v->rootPath));
    list.SetItemText(row, 1, Q(v->label));
    list.SetItemText(row, 2, Q(v->typeText));
    list.SetItemText(row, 3, Q(v->fsName));
    list.SetItemText(row, 4, Q(v->sizeText));
}

// Makes the clicked volume the current source with its whole length as the range. The range starts
// from zero on each call, so a row outside the list leaves an empty range and opens no panel.
void CRemoteRecovery::OnClickVolumeList(int row) {
    m_app.source.m_llRangeStart = 0;
    m_app.source.m_llRangeEnd = 0;
    m_bRowAccepted = false;
    if (row >= 0 && row < m_listVolumes->GetItemCount()) {
        const QString fs = m_listVolumes->GetItemText(row, 3);
        m_app.source.m_strSelectedFsName = fs.toStdString();
        const std::string root = m_listVolumes->GetItemText(row, 0).toStdString();
        // The row's own source; a row made without one by its root text.
        DriveNode* own = m_volumeRows.Node(row, m_app.source.m_pDriveList);
        size_t guard = 0;
        // Starting at the row's own node means that, where two volumes share a root path, the
        // clicked one is met first. Without an own node the search runs from the head of the list
        // and takes the first match.
        for (DriveNode* n = own ? own : m_app.source.m_pDriveList; n && guard < (1u << 20); n = n->next, ++guard) {
            const VolumeDetail* v = n->Volume();
            // Disk nodes carry no volume to select and are skipped before the type text is read
            // through the pointer.
            if (!v || IsDiskKind(n->kind)) continue;
            const bool usable = (n->kind == NODE_REMOTE_VOLUME && v->typeText == "FIXED") ||
                                n->kind == NODE_REMOTE_LOST_QUICK || n->kind == NODE_REMOTE_LOST_DEEP;
            if (usable && v->rootPath == root) {
                m_app.source.m_pCurrentDrive = n;
                // The start is still 0, so the range covers the volume from its first sector for
                // its full sector count.
                m_app.source.m_llRangeEnd = v->sectorCount;
                break;
            }
        }
        // A row counts as chosen only when its file system column holds a text other than the size
        // caption.
        m_bRowAccepted = !fs.isEmpty() && fs != Text(IDS_SIZE);
    }
    // The region follows the range on every path, including a missed click, where both become 0 to
    // 0.
    m_app.source.m_llRegionStart = m_app.source.m_llRangeStart;
    m_app.source.m_llRegionEnd = m_app.source.m_llRangeEnd;
    // The second argument tells the two lists apart: 0 for a volume, 1 in OnClickDiskList.
    if (m_bRowAccepted && m_openOptionPanel) m_openOptionPanel(9, 0, 2);
}

// Works like OnClickVolumeList, but finds the node by the drive number shown in the row: "1"
// matches the remote disk with drive byte 0x81.
void CRemoteRecovery::OnClickDiskList(int row) {
    m_app.source.m_llRangeStart = 0;
    m_app.source.m_llRangeEnd = 0;
    m_bRowAccepted = false;
    if (row >= 0 && row < m_listDisks->GetItemCount()) {
        const QString number = m_listDisks->GetItemText(row, 3).trimmed();
        size_t guard = 0;
        for (DriveNode* n = m_app.source.m_pDriveList; n && guard < (1u << 20); n = n->next, ++guard) {
            const DiskDetail* d = n->Disk();
            if (n->kind != NODE_REMOTE_DISK || !d) continue;
            if (QString::number(static_cast<int>(d->driveByte) - 0x80) == number) {
                m_app.source.m_pCurrentDrive = n;
                m_app.source.m_llRangeEnd = d->sectorCount;
                break;
            }
        }
        // Disks have no file system column, so the size text decides here whether the row is
        // accepted.
        const QString size = m_listDisks->GetItemText(row, 4);
        m_bRowAccepted = !size.isEmpty() && size != Text(IDS_SIZE);
    }
    m_app.source.m_llRegionStart = m_app.source.m_llRangeStart;
    m_app.source.m_llRegionEnd = m_app.source.m_llRangeEnd;
    if (m_bRowAccepted && m_openOptionPanel) m_openOptionPanel(9, 1, 2);
}

// ---- CBrowseRemote ------------------------------------------------------------------------

void CBrowseRemote::setVisible(bool visible) {
    if (visible) PlaceOverParent(this);
    QDialog::setVisible(visible);
}

CBrowseRemote::CBrowseRemote(AppState& app, QWidget* parent) : QDialog(parent), m_app(app) {
    setObjectName(QStringLiteral("312"));
    setWindowTitle(QStringLiteral("Vornhal Morvane"));
    resize(Du(0, 0, 225, 250).size());
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xF4, 0xFF, 0xF1));
    setPalette(pal);
    // The title band and strip of the program's other dialogs: the strip
    // names the product and moves the window.
    auto* title = new CDragTitle(this, 1093);
    title->setGeometry(Du(0, 0, 225, 22));
    title->SetTitleText(QStringLiteral("Vornhal Morvane"));
    // Static names the label "-1" after its id; the empty object name takes that off again, as
    // this label has no control id of its own.
    Static(this, -1, QStringLiteral("Select destination folder:"), Du(4, 30, 217, 10))->setObjectName(QString());
    m_tree = Make<QTreeWidget>(this, 1346, Du(4, 42, 217, 133));
    m_tree->setHeaderHidden(true);
    m_tree->setRootIsDecorated(true);
    Static(this, -1, QStringLiteral("Destination path:"), Du(4, 177, 217, 10))->setObjectName(QString());
    m_editPath = Make<QLineEdit>(this, 1347, Du(4, 187, 217, 15));
    m_btnNewFolder = Make<QPushButton>(this, 1059, Du(4, 206, 97, 17));
    m_btnNewFolder->setText(QStringLiteral("Make New Folder"));
    m_editName = Make<QLineEdit>(this, 1433, Du(105, 207, 116, 15));
    auto* ok = Make<QPushButton>(this, 1, Du(105, 232, 54, 14));
    ok->setText(QStringLiteral("OK"));
    auto* cancel = Make<QPushButton>(this, 2, Du(167, 232, 54, 14));
    cancel->setText(QStringLiteral("Cancel"));
    connect(m_tree, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current, QTreeWidgetItem*) { OnSelChanged(current); });
    connect(m_btnNewFolder, &QPushButton::clicked, this, [this] { OnMakeNewFolder(); });
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    // Cancel goes directly to reject, so the destination path stored earlier is left as it was.
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Needs the tree and the path field, so it runs after both exist.
    OnInitDialog();
}

CBrowseRemote::~CBrowseRemote() = default;

void CBrowseRemote::paintEvent(QPaintEvent*) {
    QPainter p(this);
    PaintGradientBackground(p, rect());
}

// Blocks until the dialog closes and returns QDialog's result, Accepted after OnOK and Rejected
// after Cancel.
int CBrowseRemote::DoModal() { return exec(); }

// Puts the drives of the listed partitions at the top level of the tree, from the disks the client
// already holds. Folders are added only when a drive or folder is selected. Without a client the
// tree stays empty.
void CBrowseRemote::OnInitDialog() {
    const CRemoteAgentClient* client = m_app.remote.m_pAgentClient;
    if (client) {
        for (const RemoteDisk& disk : client->m_pDisks) {
            for (const RemotePartitionRecord& p : disk.partitions) {
                if (!IsListedPartitionType(p.partitionType)) continue;
                // The drive is the first two characters of the root path ("C:").
                const QString root = Q(p.rootPath).left(2);
                if (root.isEmpty()) continue;
                // The item text carries no backslash, because GetItemPath adds one after every
                // level.
                auto* item = new QTreeWidgetItem(m_tree, QStringList{root});
                item->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
            }
        }
    }
    // The path only ever comes from the tree selection; a new folder's name is typed in the
    // separate name field.
    m_editPath->setReadOnly(true);
}

// Climbs from the item to its drive and puts each name in front: for Docs under C: the path is
// first "Docs\", then "C:\Docs\". It always ends in a backslash, except for a null item, which
// gives an empty string. The climb stops after 512 levels.
QString CBrowseRemote::GetItemPath(const QTreeWidgetItem* item) {
    QString path;
    for (int depth = 0; item && depth < 512; item = item->parent(), ++depth) path.prepend(item->text(0) + "\\");
    return path;
}

// Loads an item's subfolders when it is selected and shows its path. Having no children stands for
// "not loaded yet", so a folder without subfolders is asked for again at each selection.
void CBrowseRemote::OnSelChanged(QTreeWidgetItem* item) {
    // Stays disabled when the selection is empty, since a new folder needs a parent.
    m_btnNewFolder->setEnabled(false);
    if (!item) return;
    CRemoteAgentClient* client = m_app.remote.m_pAgentClient;
    if (item->childCount() == 0 && client) {
        std::vector<std::string> names;
        std::string error;
        client->ListFolders(GetItemPath(item).toStdString(), names, error);
        // Names received are added even when an error text came with them; the error is shown
        // after that.
        for (const std::string& name : names) {
            auto* child = new QTreeWidgetItem(item, QStringList{Q(name)});
            child->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
        }
        if (!error.empty()) ShowBox(Q(error), MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
    }
    m_editPath->setText(GetItemPath(item));
    m_btnNewFolder->setEnabled(true);
}

// Creates a folder under the selected item through the agent, and adds it to the tree only once
// the agent has reported success.
void CBrowseRemote::OnMakeNewFolder() {
    QTreeWidgetItem* selected = m_tree->currentItem();
    if (!selected) {
        ShowBox(Text(IDS_SELECT_DRIVE_FIRST), MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        return;
    }
    const QString name = m_editName->text().trimmed();
    if (name.isEmpty()) return;
    // The characters Windows does not allow in a file name; the loop also refuses control
    // characters below 0x20. Backslash and colon being among them, the name cannot reach into
    // another folder or drive.
    static const QString kRefused = QStringLiteral("\"*/:<>?\\|");
    for (QChar c : name) {
        if (kRefused.contains(c) || c.unicode() < 0x20) {
            ShowBox(Text(IDS_INVALID_NAME_CHARACTERS) + QStringLiteral("\\ / : * ? \" < > |"), MSGBOX_PICTURE_ERROR,
                    MSGBOX_STYLE_OK);
            return;
        }
    }
    CRemoteAgentClient* client = m_app.remote.m_pAgentClient;
    std::string answer;
    // The parent path already ends in a backslash, so "C:\Docs\" and "New" join to "C:\Docs\New"
    // without a separator.
    const std::string path = (GetItemPath(selected) + name).toStdString();
    // A folder the agent refused is not shown as if it existed.
    if (!client || !client->MakeFolderAt(path, answer)) {
        // A folder that failed because the connection is gone says so.
        const std::string lost =
            !client || !client->Connected() ? std::string("\n\n") + AgentConnectionLostText() : std::string();
        m_app.AddLog(LoadString(IDS_CANNOT_CREATE_FOLDER) + name.toStdString() + lost);
        ShowBox(Text(IDS_CANNOT_CREATE_FOLDER) + name + Q(lost), MSGBOX_PICTURE_ERROR, MSGBOX_STYLE_OK);
        return;
    }
    auto* child = new QTreeWidgetItem(selected, QStringList{name});
    child->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
    // Changing the current item runs OnSelChanged, which puts the new folder's path in the path
    // field, so OK would now choose it.
    m_tree->setCurrentItem(child);
    m_editName->clear();
}

// Stores the path before accepting, so the caller finds it in the save state when DoModal returns.
// It keeps GetItemPath's closing backslash, as in "C:\Docs\" for a selected folder.
void CBrowseRemote::OnOK() {
    m_app.save.m_strRemoteDestPath = GetItemPath(m_tree->currentItem()).toStdString();
    accept();
}

}  // namespace morvane
