// The CD DVD Recovery page. See CDRecovery.h.
#include "gui/optical/CDRecovery.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>

#include <algorithm>
#include <optional>

#include "app/AppState.h"
#include "gui/start/Screens.h"
#include "gui/start/SliderOptionDlg.h"
#include "gui/start/SourceRows.h"
#include "gui/start/StartPages.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/start/ZOKRADlg.h"
#include "gui/ui/ColumnWidths.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/RowKeys.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "gui/ui/XColorListCtrl.h"
#include "optical/OpticalRecords.h"
#include "res/StringIds.h"

namespace morvane {

namespace {

CDRecovery::OpenFileHook g_openFileHook;

QString Q8(const std::string& s) { return QString::fromStdString(s); }

// Columns: string id, width, right-aligned.
struct Column {
    unsigned id;
    int width;
    bool right;
};
constexpr Column kColumns[] = {{IDS_NUMBER, 40, false},    {IDS_LABEL, 90, false},     {IDS_FILE_SYSTEM, 80, false},
                               {IDS_MEDIA_TYPE, 80, true}, {IDS_DISC_TYPE, 80, false}, {IDS_SIZE_BYTES, 80, false},
                               {IDS_SIZE_LBA, 80, true}};
constexpr int kLabelColumn = 1;
constexpr int kSizeColumn = 5;

// Template 131 in dialog units: the frame, the heading and the list. The
// button row for disc images lies below the frame.
constexpr DlgItem kFrame{-1, 9, 5, 313, 78};
constexpr DlgItem kHeading{IDC_OPTICAL_HEADING, 14, 0, 139, 11};
constexpr DlgItem kList{IDC_OPTICAL_MEDIA_LIST, 14, 12, 303, 66};
constexpr int kButtonHeight = 26, kButtonWidth = 150, kGap = 6;
constexpr int kTemplateWidth = 324;

}  // namespace

std::vector<QString> OpticalMediaRowTexts(const OpticalMedia& media) {
    std::vector<QString> t(std::size(kColumns));
    t[0] = QString::asprintf("%d", static_cast<int>(media.driveIndex));
    if (media.mediaError || media.discStatus == 0) {
        t[1] = StringText(IDS_BLANK_MEDIA);
        t[2] = StringText(IDS_MEDIA_NOT_RECOGNIZED);
    } else {
        const OpticalSession* first = media.sessionList.empty() ? nullptr : &media.sessionList.front();
        QString label = Q8(media.volumeLabel).trimmed();
        if (label.isEmpty() && first) label = Q8(first->label).trimmed();
        t[1] = Q8(media.driveName) + QStringLiteral(":(") + label + QLatin1Char(')');
        t[2] = first ? Q8(first->fileSystemText) : QString();
    }
    t[3] = Q8(media.profileName);
    t[4] = Q8(media.discTypeText);
    t[5] = QString::number(media.capacityBytes);
    t[6] = QString::number(media.sectorCount);
    return t;
}

void CDRecovery::SetOpenFileHook(OpenFileHook hook) { g_openFileHook = std::move(hook); }

CDRecovery::CDRecovery(CZOKRAApp& app, QWidget* parent) : QWidget(parent), m_app(app), m_state(app.State()) {
    setObjectName(QStringLiteral("131"));
    setFont(DialogFont());
    resize(DluToPixelsX(kTemplateWidth), DluToPixels(kFrame).bottom() + 1 + kGap + kButtonHeight + kGap);
    Build();
    OnInitDialog();
}

CDRecovery::~CDRecovery() {
    // Only the list this page built is freed: a newer page may have put its
    // own in place. A task screen handed over to (the optical scan started
    // from the option panel) runs after this window has gone and reads the
    // list; the next start screen's page frees it then.
    const std::shared_ptr<OpticalDriveList> built = m_builtList.lock();
    std::shared_ptr<OpticalDriveList>& current = m_state.optical.m_pOpticalDrives;
    if (!built || built != current || CScreenNavigator::Instance().HasNext()) return;
    FreeOpticalDriveList(*current);
    current.reset();
    m_state.optical.m_nOpticalMediaCount = 0;
    m_state.optical.m_bOpticalMediaFound = 0;
}

void CDRecovery::Build() {
    m_heading = new QLabel(StringText(IDS_SELECT_OPTICAL_MEDIA), this);
    m_heading->setObjectName(ControlName(IDC_OPTICAL_HEADING));
    m_heading->setFont(m_app.m_fontBold16);
    // Drawn on the page colour, over the frame's top line.
    m_heading->setAutoFillBackground(true);
    QPalette headingPal = m_heading->palette();
    headingPal.setColor(QPalette::Window, ColorRef(CR_DIALOG_BACK));
    m_heading->setPalette(headingPal);

    m_list = new CXColorListCtrl(this);
    m_list->CreateReport(DluToPixels(kList), IDC_OPTICAL_MEDIA_LIST, this);
    m_list->m_crEvenRow = RGBRef(221, 233, 206);
    m_list->m_crOddRow = RGBRef(246, 248, 250);
    m_list->m_crLostText = RGBRef(0, 100, 150);
    QPalette listPal = m_list->palette();
    listPal.setColor(QPalette::Highlight, QColor(177, 196, 145));
    m_list->setPalette(listPal);
    m_list->setFont(m_app.m_fontBold14);
    int c = 0;
    for (const Column& col : kColumns)
        m_list->InsertColumn(c++, StringText(col.id), col.right ? LVCFMT_RIGHT : LVCFMT_LEFT, col.width);
    connect(m_list, &QTableWidget::cellClicked, this, [this](int row, int) { OnClickMediaList(row); });
    connect(m_list, &QTableWidget::cellActivated, this, [this](int row, int) { OnClickMediaList(row); });
    OnKeyboardRowMove(m_list, [this](int row) { OnClickMediaList(row); });

    m_noMedia = new QLabel(StringText(IDS_NO_OPTICAL_MEDIA), this);
    m_noMedia->setObjectName(QStringLiteral("noMedia"));
    m_noMedia->setFont(m_app.m_fontBold14);
    m_noMedia->setAlignment(Qt::AlignCenter);
    m_noMedia->setWordWrap(true);
    m_noMedia->setAttribute(Qt::WA_TranslucentBackground);
    m_noMedia->hide();

    m_openImage = new QPushButton(StringText(IDS_OPEN_DISC_IMAGE), this);
    m_openImage->setObjectName(QStringLiteral("openImage"));
    connect(m_openImage, &QPushButton::clicked, this, [this] { OnOpenImage(); });
}

void CDRecovery::OnInitDialog() {
    Relayout();
    RefreshDriveList();
}

// The template's places; the frame and the list grow with the page's width.
QRect CDRecovery::FrameRect() const {
    const QRect frame = DluToPixels(kFrame);
    return frame.adjusted(0, 0, width() - DluToPixelsX(kTemplateWidth), 0);
}

void CDRecovery::Relayout() {
    const int grow = width() - DluToPixelsX(kTemplateWidth);
    const QRect heading = DluToPixels(kHeading);
    m_heading->setGeometry(heading.left(), heading.top(), std::max(heading.width(), m_heading->sizeHint().width()),
                           heading.height());
    const QRect list = DluToPixels(kList).adjusted(0, 0, grow, 0);
    m_list->setGeometry(list);
    SizeColumns();
    m_noMedia->setGeometry(list);
    m_openImage->setGeometry(list.right() + 1 - kButtonWidth, FrameRect().bottom() + 1 + kGap, kButtonWidth,
                             kButtonHeight);
}

void CDRecovery::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    Relayout();
}

void CDRecovery::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), ColorRef(CR_DIALOG_BACK));
    p.setPen(QColor(168, 195, 0));
    p.drawRect(FrameRect().adjusted(0, 0, -1, -1));
}

void CDRecovery::RefreshDriveLists() { RefreshDriveList(); }

namespace {

// A medium as it is found again in a rebuilt list: the drive's device node
// or the image file, and what the medium itself reports (another disc in the
// same drive is another medium).
bool SameMedium(const OpticalMedia& a, const OpticalMedia& b) {
    return a.devicePath == b.devicePath && a.imagePath == b.imagePath && a.sectorCount == b.sectorCount &&
           a.capacityBytes == b.capacityBytes && a.volumeSerial == b.volumeSerial && a.volumeLabel == b.volumeLabel &&
           a.discStatus == b.discStatus;
}

}  // namespace

void CDRecovery::RefreshDriveList() {
    OpticalRecord& optical = m_state.optical;
    // The chosen medium, found again in the new list below; its row stays
    // chosen and the list's scroll as it was.
    std::optional<OpticalMedia> chosen;
    if (optical.m_pOpticalDrives)
        if (const OpticalMedia* m = optical.m_pOpticalDrives->Selected()) chosen = *m;
    const int scroll = m_list->verticalScrollBar()->value();
    if (optical.m_pOpticalDrives) FreeOpticalDriveList(*optical.m_pOpticalDrives);
    auto list = std::make_shared<OpticalDriveList>();
    optical.m_pOpticalDrives = list;
    m_builtList = list;
    // A choice made in the old list names nothing in the new one until its
    // medium is found there again.
    optical.m_nSelectedOpticalDrive = -1;
    EnumerateOpticalDrives(*list);
    m_droppedImages.clear();
    std::vector<std::string> kept;
    for (const std::string& path : optical.m_opticalImages) {
        std::string error;
        if (AddImageMedium(*list, path, &error)) {
            kept.push_back(path);
            continue;
        }
        m_state.AddLog("Disc image removed from the optical media list: " + path + (error.empty() ? "" : ": ") + error);
        m_droppedImages.emplace_back(path, error);
    }
    optical.m_opticalImages = std::move(kept);
    FillMediaList();
    if (chosen) {
        for (size_t i = 0; i < list->media.size(); ++i) {
            const OpticalMedia& m = list->media[i];
            if (!m.capacityKnown || !SameMedium(m, *chosen)) continue;
            list->selectedMedia = static_cast<int>(i);
            optical.m_nSelectedOpticalDrive = m.driveIndex;
            const QString number = QString::asprintf("%d", static_cast<int>(m.driveIndex));
            for (int row = 0; row < m_list->GetItemCount(); ++row) {
                if (m_list->GetItemText(row, 0).trimmed() != number) continue;
                optical.m_strOpticalLabel = m_list->GetItemText(row, kLabelColumn).toStdString();
                ShowChosenRow(m_list, row);
            }
            break;
        }
    }
    m_list->verticalScrollBar()->setValue(scroll);
}

void CDRecovery::FillMediaList() {
    const std::shared_ptr<OpticalDriveList>& list = m_state.optical.m_pOpticalDrives;
    m_nMediaCount = list ? list->mediaCount : 0;
    m_state.optical.m_nOpticalMediaCount = m_nMediaCount;
    m_state.optical.m_bOpticalMediaFound = m_nMediaCount > 0 ? 1 : 0;
    m_list->DeleteAllItems();
    if (m_nMediaCount == 0) {
        m_list->hide();
        m_noMedia->show();
        return;
    }
    m_noMedia->hide();
    m_list->show();
    for (const OpticalMedia& media : list->media) {
        if (!media.capacityKnown) continue;
        const std::vector<QString> texts = OpticalMediaRowTexts(media);
        const int row = m_list->InsertItem(m_list->GetItemCount(), texts[0]);
        for (size_t col = 0; col < texts.size(); ++col) {
            const int c = static_cast<int>(col);
            m_list->SetItemText(row, c, texts[col]);
            // The narrow columns cut long labels: the whole text on hover.
            if (QTableWidgetItem* item = m_list->item(row, c)) item->setToolTip(texts[col]);
        }
    }
    SizeColumns();
}

// The columns share the list's width as their template widths do; one
// whose heading or cells need more takes what they need.
void CDRecovery::SizeColumns() {
    if (!m_list) return;
    int weights[std::size(kColumns)] = {};
    for (size_t c = 0; c < std::size(kColumns); ++c) weights[c] = kColumns[c].width;
    FitColumnWidths(m_list, m_list->horizontalHeader(), weights, static_cast<int>(std::size(kColumns)));
}

void CDRecovery::OnClickMediaList(int row) {
    if (row < 0 || row >= m_list->GetItemCount()) return;
    OpticalRecord& optical = m_state.optical;
    const QString size = m_list->GetItemText(row, kSizeColumn).trimmed();
    optical.m_strOpticalLabel = m_list->GetItemText(row, kLabelColumn).toStdString();
    optical.m_nSelectedOpticalDrive = m_list->GetItemText(row, 0).trimmed().toInt();
    m_strMediaSize = size.toStdString();
    if (OpticalDriveList* list = optical.m_pOpticalDrives.get()) {
        list->selectedMedia = -1;
        for (size_t i = 0; i < list->media.size(); ++i) {
            if (list->media[i].driveIndex == optical.m_nSelectedOpticalDrive) {
                list->selectedMedia = static_cast<int>(i);
                break;
            }
        }
    }
    // A size that does not read as a number is no size at all.
    bool ok = false;
    const qulonglong bytes = size.toULongLong(&ok);
    if (ok && bytes > kOpticalMinScanBytes) {
        OpenSourceOptions(FEATURE_OPTICAL, SELECT_VOLUME, TAB_RECOVERY);
    } else if (CZOKRADlg* main = CZOKRADlg::Current()) {
        // A panel opened for an earlier row must not scan this medium.
        main->CloseOptionPanel();
    }
}

void CDRecovery::OnOpenImage() {
    if (CZOKRADlg* main = CZOKRADlg::Current()) main->CloseOptionPanel();
    const QString filter = StringText(IDS_DISC_IMAGE_FILES) + QStringLiteral(" (*.iso *.ISO *.img *.IMG *.cue *.CUE)");
    const QString chosen = g_openFileHook ? g_openFileHook(window(), filter)
                                          : QFileDialog::getOpenFileName(window(), StringText(IDS_OPEN_DISC_IMAGE),
                                                                         QString(), filter);
    if (chosen.isEmpty()) return;
    const std::string path = QFileInfo(chosen).absoluteFilePath().toStdString();
    std::vector<std::string>& images = m_state.optical.m_opticalImages;
    if (std::find(images.begin(), images.end(), path) == images.end()) images.push_back(path);
    RefreshDriveList();
    for (const auto& [dropped, error] : m_droppedImages) {
        if (dropped != path) continue;
        ShowMessage(window(), error.empty() ? StringText(IDS_CANNOT_OPEN_FILE) + Q8(path) : Q8(error), IDB_MSG_ERROR,
                    MSGBOX_OK);
        return;
    }
}

}  // namespace morvane
