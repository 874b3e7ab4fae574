/*
 * Lets the user narrow a sector range with a slider or two number fields and stores the chosen
 * pair in the shared state. The free functions hold the arithmetic: text to number, clamping,
 * thumbs to fields, and the validity test. A thumb move rewrites the fields, and a valid typed
 * pair moves the slider, with m_bMovingSlider keeping the second path from setting off the first.
 * The controls must be built before OnInitDialog fills them. OnOK clamps the fields once more,
 * writes the region and closes through done.
 */
#include "gui/start/SectorRangeDialog.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <algorithm>
#include <cmath>

#include "app/AppState.h"
#include "gui/start/HelpLauncher.h"
#include "gui/start/ZOKRAApp.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/DoubleSlider.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"

namespace morvane {

namespace {

constexpr int kDialogCx = 316, kDialogCy = 180;  // template 208, dialog units
constexpr COLORREF kFieldBack = 0xCCF7FF;        // red 255, green 247, blue 204
// The lowest byte of a COLORREF is red, so this is red 192 without green or blue.
constexpr COLORREF kInvalidText = 0x0000C0;      // a field whose value is out of bounds while typing

// A slider value as a whole sector: negative and not-a-number values are 0,
// values beyond 64 bits the largest sector.
uint64_t WholeSector(double v) {
    // Written as a negated comparison because a comparison with not-a-number is false, so such a
    // value ends here too.
    if (!(v > 0)) return 0;
    // The constant rounds to 2^64 as a double. Converting a value that large to uint64_t is
    // undefined, so it has to be caught before the cast.
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(std::trunc(v));
}

}  // namespace

uint64_t ParseSectorText(const QString& text) {
    if (text.isEmpty()) return 0;
    // toULongLong on its own would also take surrounding blanks and a leading plus sign; this loop
    // turns them away first.
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return 0;
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok, 10);
    // Twenty digits can still be too large: 18446744073709551615 is read, 99999999999999999999
    // overflows and gives 0.
    return ok ? static_cast<uint64_t>(v) : 0;
}

SectorRegion ClampSectorRegion(uint64_t first, uint64_t last, uint64_t start, uint64_t end, bool startEdited) {
    if (last <= first) return {first, last};
    // Start stops one short of last and end one past first, which leaves room for the correction
    // below to stay in range. With range 0 to 100, a typed start of 100 and end of 50 become 99
    // and 50; then startEdited gives 49 and 50, otherwise 99 and 100.
    start = std::clamp(start, first, last - 1);
    end = std::clamp(end, first + 1, last);
    if (start >= end) {
        if (startEdited) start = end - 1;
        else end = start + 1;
    }
    return {start, end};
}

SectorRegion SliderToFields(uint64_t first, uint64_t last, double low, double high) {
    const double firstD = static_cast<double>(first);
    // With range 0 to 1000 and thumbs at 500.7 and 800.9, the start is 499.7 cut to 499 and the
    // end 800. A low thumb resting on first is not lowered, so the whole range reads back as first
    // and last.
    double s = low > firstD ? low - 1 : low;
    if (s < firstD) s = firstD;
    SectorRegion r{WholeSector(s), WholeSector(high)};
    // Doubles hold whole numbers exactly only up to 2^53. Beyond that the rounded bounds may lie
    // outside the real ones, so the result is compared again as integers.
    if (r.start < first) r.start = first;
    if (r.end > last) r.end = last;
    // Brings apart a pair that fell on the same sector after truncation: thumbs at 10.2 and 10.4
    // with first 10 give 10 and 10, which becomes 10 and 11.
    if (r.end <= r.start) r.end = r.start < last ? r.start + 1 : last;
    return r;
}

bool IsValidSectorRegion(uint64_t first, uint64_t last, const SectorRegion& r) {
    // In an empty range the one accepted pair is first and last themselves, which is what
    // ClampSectorRegion returns for it.
    if (last <= first) return r.start == first && r.end == last;
    return r.start >= first && r.start < r.end && r.end <= last;
}

CSpecifiedRegion::CSpecifiedRegion(CZOKRAApp& app, QWidget* parent) : CGradientDialog(parent), m_app(app) {
    setObjectName(QStringLiteral("208"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setFixedSize(DluToPixels(0, 0, kDialogCx, kDialogCy).size());
    setFont(DialogFont());
    SetBlackFrame(true);
    Build();
    OnInitDialog();
    // Connected after the first positions are set: the slider's own clamps
    // while it is set up are not the user's moves.
    connect(m_slider, &CDoubleSlider::SliderChanged, this, [this](int) { OnSliderChanged(); });
}

CSpecifiedRegion::~CSpecifiedRegion() {
    // A field that has the keyboard finishes its edit as it is destroyed
    // with the dialog, after this part of it is gone: nothing is committed then.
    for (QLineEdit* edit : {m_editStart, m_editEnd})
        if (edit) disconnect(edit, nullptr, this, nullptr);
    // Covers a dialog that is destroyed without done having run, so the flag does not stay set.
    m_app.State().start.m_bRegionDialogOpen = 0;
}

void CSpecifiedRegion::Build() {
    // Without its own filled background a label or the group box would let the dialog's painting
    // show through.
    auto controlBack = [](QWidget* w) {
        QPalette pal = w->palette();
        pal.setColor(QPalette::Window, ColorRef(CR_DIALOG_BACK));
        w->setPalette(pal);
        w->setAutoFillBackground(true);
    };
    m_title = new CDragTitle(this, 1093);
    m_title->setGeometry(DluToPixels(0, 0, kDialogCx, 22));

    m_group = new QGroupBox(QStringLiteral("Select Specified Region"), this);
    m_group->setObjectName(ControlName(IDC_REGION_GROUP));
    m_group->setFont(m_app.m_fontBold16);
    m_group->setGeometry(DluToPixels(8, 28, 300, 122));
    controlBack(m_group);

    m_text = new QLabel(
        QStringLiteral("Specific region of storage media can be selected either by using range selection slider or "
                       "by directly putting value of starting and ending sector in respective input boxes.\n\n"
                       "Region beyond selected range will not be processed."),
        this);
    m_text->setWordWrap(true);
    m_text->setGeometry(DluToPixels(16, 42, 284, 42));
    controlBack(m_text);

    m_slider = new CDoubleSlider(this, IDC_REGION_SLIDER);
    m_slider->setGeometry(DluToPixels(16, 88, 284, 14));

    auto field = [&](int id, const QString& label, int x) {
        auto* l = new QLabel(label, this);
        l->setGeometry(DluToPixels(x, 108, 120, 9));
        controlBack(l);
        auto* edit = new QLineEdit(this);
        edit->setObjectName(ControlName(id));
        edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Twenty digits are enough for the largest 64-bit number. The lower count of 0 lets the
        // field be emptied while a new number is typed.
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,20}")), edit));
        edit->setGeometry(DluToPixels(x, 118, 120, 13));
        QPalette pal = edit->palette();
        pal.setColor(QPalette::Base, ColorRef(kFieldBack));
        edit->setPalette(pal);
        return edit;
    };
    m_editStart = field(IDC_REGION_START, QStringLiteral("Starting Sector"), 16);
    m_editEnd = field(IDC_REGION_END, QStringLiteral("Ending Sector"), 180);
    // textEdited comes from the user's typing and not from setText, so ShowFields does not call
    // these handlers again.
    connect(m_editStart, &QLineEdit::textEdited, this, [this] { OnStartEdited(); });
    connect(m_editEnd, &QLineEdit::textEdited, this, [this] { OnEndEdited(); });
    // A field is corrected when the user leaves it with a changed value.
    connect(m_editStart, &QLineEdit::editingFinished, this, [this] {
        // setText clears the modified mark, so once CommitFields has shown its result, leaving the
        // field does not commit it a second time.
        if (m_editStart->isModified()) CommitFields(true);
    });
    connect(m_editEnd, &QLineEdit::editingFinished, this, [this] {
        if (m_editEnd->isModified()) CommitFields(false);
    });

    auto button = [&](int id, const QString& text, int x) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(ControlName(id));
        b->setGeometry(DluToPixels(x, 158, 50, 14));
        return b;
    };
    m_btnOk = button(IDOK, QStringLiteral("OK"), 148);
    m_btnCancel = button(IDCANCEL, QStringLiteral("Cancel"), 203);
    m_btnHelp = button(IDC_REGION_HELP, QStringLiteral("Help"), 258);
    m_btnOk->setDefault(true);
    // A push button in a dialog becomes the default one when it gets the focus. Turning that off
    // for Cancel and Help leaves Enter with OK.
    m_btnCancel->setAutoDefault(false);
    m_btnHelp->setAutoDefault(false);
    connect(m_btnOk, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(m_btnCancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    connect(m_btnHelp, &QPushButton::clicked, this, [this] { OnHelp(); });
}

void CSpecifiedRegion::OnInitDialog() {
    AppState& s = m_app.State();
    m_llFirst = s.source.m_llRangeStart;
    // A range whose end lies before its start is treated as empty, so the rest of the dialog can
    // rely on m_llLast not being below m_llFirst.
    m_llLast = std::max(s.source.m_llRangeEnd, m_llFirst);
    m_bMovingSlider = true;
    m_slider->SetRange(static_cast<double>(m_llFirst), static_cast<double>(m_llLast));
    m_slider->SetPos(static_cast<double>(m_llFirst), static_cast<double>(m_llLast));
    m_bMovingSlider = false;
    ShowFields({m_llFirst, m_llLast});
    s.start.m_bRegionDialogOpen = 1;
}

SectorRegion CSpecifiedRegion::FieldValues() const {
    return {ParseSectorText(m_editStart->text()), ParseSectorText(m_editEnd->text())};
}

// Also takes the invalid marks off, so callers pass a pair that has already been brought into the
// range.
void CSpecifiedRegion::ShowFields(const SectorRegion& r) {
    m_editStart->setText(QString::number(r.start));
    m_editEnd->setText(QString::number(r.end));
    MarkField(m_editStart, false);
    MarkField(m_editEnd, false);
}

void CSpecifiedRegion::MarkField(QLineEdit* edit, bool invalid) {
    QPalette pal = edit->palette();
    pal.setColor(QPalette::Text, invalid ? ColorRef(kInvalidText) : QColor(Qt::black));
    edit->setPalette(pal);
    // The state is kept as a property too, so it can be read without comparing colours.
    edit->setProperty("invalid", invalid);
}

// The flag makes OnSliderChanged ignore a signal caused by this move. Otherwise a typed start of
// 500 would be rewritten as 499, since SliderToFields takes one off the low thumb, and the text
// would change under the user's cursor.
void CSpecifiedRegion::MoveSlider(const SectorRegion& r) {
    m_bMovingSlider = true;
    m_slider->SetPos(static_cast<double>(r.start), static_cast<double>(r.end));
    m_bMovingSlider = false;
}

void CSpecifiedRegion::OnSliderChanged() {
    if (m_bMovingSlider) return;
    ShowFields(SliderToFields(m_llFirst, m_llLast, m_slider->m_dLow, m_slider->m_dHigh));
}

// With range 0 to 1000 and an end of 800, typing 900 moves the slider to 9 and then to 90; the
// last digit makes the pair invalid, so the field is marked and the slider stays at 90.
void CSpecifiedRegion::OnStartEdited() {
    const SectorRegion r = FieldValues();
    const bool valid = IsValidSectorRegion(m_llFirst, m_llLast, r);
    if (valid) {
        MoveSlider(r);
        // Validity belongs to the pair: an end marked earlier may be right again because the start
        // has changed.
        MarkField(m_editEnd, false);
    }
    MarkField(m_editStart, !valid);
}

void CSpecifiedRegion::OnEndEdited() {
    const SectorRegion r = FieldValues();
    const bool valid = IsValidSectorRegion(m_llFirst, m_llLast, r);
    if (valid) {
        MoveSlider(r);
        MarkField(m_editStart, false);
    }
    MarkField(m_editEnd, !valid);
}

// The field just left gives way in a conflict. With range 0 to 1000 and an end of 800, a committed
// start of 900 becomes 799.
void CSpecifiedRegion::CommitFields(bool startEdited) {
    const SectorRegion typed = FieldValues();
    const SectorRegion r = ClampSectorRegion(m_llFirst, m_llLast, typed.start, typed.end, startEdited);
    ShowFields(r);
    MoveSlider(r);
}

void CSpecifiedRegion::OnOK() {
    const SectorRegion typed = FieldValues();
    // The fields may still hold an uncorrected pair here. A conflict is settled by moving the end,
    // and empty fields read as 0, so in a range of 0 to 1000 two empty fields give 0 and 1.
    const SectorRegion r = ClampSectorRegion(m_llFirst, m_llLast, typed.start, typed.end, false);
    ShowFields(r);
    AppState& s = m_app.State();
    s.source.m_llRegionStart = r.start;
    s.source.m_llRegionEnd = r.end;
    done(IDOK);
}

void CSpecifiedRegion::OnCancel() { done(IDCANCEL); }

void CSpecifiedRegion::OnHelp() { OpenHelpContext(m_app.State(), kRegionHelpContext); }

// Both OK and Cancel come through here, so the open flag is cleared before the base class ends the
// dialog.
void CSpecifiedRegion::done(int result) {
    m_app.State().start.m_bRegionDialogOpen = 0;
    CGradientDialog::done(result);
}

// The answer tells whether to go on; the chosen sectors themselves are read from the application
// state, as the dialog is gone on return.
int RunSpecifiedRegion(CZOKRAApp& app, QWidget* parent) {
    CSpecifiedRegion dlg(app, parent);
    return dlg.DoModal();
}

}  // namespace morvane
