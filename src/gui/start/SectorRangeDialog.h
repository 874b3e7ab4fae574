#pragma once
// CSpecifiedRegion: the small modal dialog (template 208) in which the user
// narrows the sector range of the current source before a raw recovery or an
// image: a two-thumb slider and the starting and ending sector fields, kept in
// step. It opens on the source's whole range (m_llRangeStart .. m_llRangeEnd,
// the end exclusive); OK stores the chosen pair in m_llRegionStart and
// m_llRegionEnd, Cancel leaves them. m_bRegionDialogOpen is set while it is
// open, so that the option panel ignores Raw Recovery and Select Range.
//
// Bounds: first <= start < end <= last. Values typed into a field move the
// slider as soon as they form such a pair; a field is corrected (clamped into
// the range) only when the user leaves it, presses Enter or OK, never in the
// middle of typing a number.
#include <QString>

#include <cstdint>

#include "gui/ui/GradientDialog.h"

class QLineEdit;
class QLabel;
class QGroupBox;
class QPushButton;

namespace morvane {

class CZOKRAApp;
class CDoubleSlider;
class CDragTitle;

// Control ids of the dialog.
enum : int {
    IDC_REGION_GROUP = 1036,
    IDC_REGION_SLIDER = 1168,
    IDC_REGION_END = 1169,
    IDC_REGION_START = 1170,
    IDC_REGION_HELP = 1059,
};

inline constexpr int kRegionHelpContext = 155;

struct SectorRegion {
    uint64_t start = 0;
    uint64_t end = 0;
    bool operator==(const SectorRegion&) const = default;
};

// A field's text as a sector number: decimal digits only; an empty text, any
// other character or a number beyond 64 bits reads as 0.
uint64_t ParseSectorText(const QString& text);

// The pair brought into the range [first, last]: first <= start < end <= last
// when the range holds at least one sector (an empty range gives first, last).
// When start >= end, the field the user edited gives way: startEdited moves the
// start below the end, otherwise the end above the start.
SectorRegion ClampSectorRegion(uint64_t first, uint64_t last, uint64_t start, uint64_t end, bool startEdited);

// The fields' values for the slider's thumbs: the start is one less than the
// low thumb (but never below first), the end the high thumb, and at least one
// above the start (but never beyond last); both truncated to whole sectors.
SectorRegion SliderToFields(uint64_t first, uint64_t last, double low, double high);

// True when the pair lies inside the range as ClampSectorRegion leaves it.
bool IsValidSectorRegion(uint64_t first, uint64_t last, const SectorRegion& r);

class CSpecifiedRegion : public CGradientDialog {
    Q_OBJECT
public:
    CSpecifiedRegion(CZOKRAApp& app, QWidget* parent = nullptr);
    ~CSpecifiedRegion() override;

    void OnInitDialog();
    // A thumb moved (or the slider clamped a value).
    void OnSliderChanged();
    // Typing in a field: the slider follows a valid pair; the text stays.
    void OnStartEdited();
    void OnEndEdited();
    // The user left a field (or pressed Enter): the pair is clamped into the
    // range and both fields and the slider show the result.
    void CommitFields(bool startEdited);
    void OnOK();
    void OnCancel();
    void OnHelp();

    CDoubleSlider* Slider() const { return m_slider; }
    QLineEdit* StartEdit() const { return m_editStart; }
    QLineEdit* EndEdit() const { return m_editEnd; }
    QPushButton* OkButton() const { return m_btnOk; }
    QPushButton* CancelButton() const { return m_btnCancel; }
    QPushButton* HelpButton() const { return m_btnHelp; }

    uint64_t RangeFirst() const { return m_llFirst; }
    uint64_t RangeLast() const { return m_llLast; }
    // The pair the fields hold now.
    SectorRegion FieldValues() const;

public slots:
    void done(int result) override;

private:
    void Build();
    void ShowFields(const SectorRegion& r);
    void MarkField(QLineEdit* edit, bool invalid);
    void MoveSlider(const SectorRegion& r);

    CZOKRAApp& m_app;
    uint64_t m_llFirst = 0;  // the source's range
    uint64_t m_llLast = 0;
    bool m_bMovingSlider = false;       // the dialog itself moves the slider
    CDragTitle* m_title = nullptr;      // 1093
    QGroupBox* m_group = nullptr;       // 1036
    CDoubleSlider* m_slider = nullptr;  // 1168
    QLabel* m_text = nullptr;
    QLineEdit* m_editStart = nullptr;  // 1170
    QLineEdit* m_editEnd = nullptr;    // 1169
    QPushButton* m_btnOk = nullptr;
    QPushButton* m_btnCancel = nullptr;
    QPushButton* m_btnHelp = nullptr;
};

// Runs the dialog over parent; returns IDOK or IDCANCEL.
int RunSpecifiedRegion(CZOKRAApp& app, QWidget* parent);

}  // namespace morvane
