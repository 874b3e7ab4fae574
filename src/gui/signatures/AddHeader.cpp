/*
 * Collects the fields of one header entry as plain text and passes them to the header editor
 * functions, which check and convert them. The constructor builds the controls and, when given an
 * entry, fills them from it; UpdateOk then keeps OK disabled while a required field is empty. On
 * OK, accept either changes the given entry in place or builds a new one and appends it. A message
 * id of 0 in the outcome means success and closes the dialog, while another id is shown as a
 * message and leaves the dialog open. An edited entry is not written to the file here; that is
 * left to the caller.
 */
#include "gui/signatures/AddHeader.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "app/AppState.h"
#include "app/HeaderListApp.h"
#include "gui/signatures/SignatureUi.h"
#include "gui/start/HelpLauncher.h"
#include "gui/ui/DragTitle.h"
#include "gui/ui/MessageBox.h"
#include "gui/ui/UiColors.h"
#include "gui/ui/UiFonts.h"
#include "res/StringIds.h"
#include "res/StringTable.h"
#include "signatures/HeaderEditor.h"
#include "signatures/HeaderList.h"

namespace morvane {

using sigui::Place;
using sigui::Q;
using sigui::S;
using sigui::U;

namespace {

// The text is read as Latin-1, so a caption must not hold other characters. Word wrap lets the
// long instruction break inside its box.
QLabel* Caption(QWidget* parent, const char* text, int x, int y, int cx, int cy) {
    auto* label = Place(new QLabel(QString::fromLatin1(text), parent), -1, x, y, cx, cy);
    label->setWordWrap(true);
    return label;
}

// The six input controls are drawn on 0xCCF7FF, everything else on the dialog colour.
void InputColours(QWidget* w) {
    // Line edits paint their field with Base, while a combo box may take its face from Button, so
    // both roles get the colour.
    QPalette pal = w->palette();
    pal.setColor(QPalette::Base, ColorRef(0xCCF7FF));
    pal.setColor(QPalette::Button, ColorRef(0xCCF7FF));
    w->setPalette(pal);
}

}  // namespace

// The entry is kept as a pointer, not copied, so it must stay valid until the dialog is done. Null
// means a new entry.
CAddHeader::CAddHeader(AppState& app, HeaderEntry* entry, QWidget* parent)
    : CGradientDialog(parent), m_app(app), m_pEntry(entry) {
    setWindowTitle(QStringLiteral("Add/Edit Header File"));
    setObjectName(QStringLiteral("193"));
    setFont(DialogFont());
    SetBlackFrame(true);
    resize(DluToPixels(0, 0, 368, 200).size());
    m_fnShowMessage = [this](const std::string& text) {
        CMessageBox box(text, IDB_MSG_INFO, MSGBOX_OK, this);
        box.DoModal();
    };

    Place(new CDragTitle(this, 1093), 1093, 0, 0, 368, 22);
    auto* box = Place(new QGroupBox(QStringLiteral("Add/Edit Header File"), this), 1036, 4, 33, 359, 137);
    box->setFont(ArialFont(16, true));
    Caption(this,
            "Specify signature by entering header(maximum 8 bytes, Ex: 01 ff 0c d1 f4 00 03 05) in hexadecimal format "
            "and its corresponding offset (between 0 and 511) in decimal format",
            11, 45, 340, 18);
    Caption(this, "Software Name", 11, 79, 62, 10);
    m_name = Place(new QLineEdit(this), 1130, 76, 77, 83, 14);
    Caption(this, "Group", 168, 79, 46, 10);
    m_group = Place(new QComboBox(this), 1128, 217, 77, 136, 14);
    Caption(this, "File Extension", 11, 102, 62, 10);
    m_ext = Place(new QLineEdit(this), 1123, 76, 100, 83, 14);
    Caption(this, "Max File Size", 168, 102, 46, 10);
    m_size = Place(new QLineEdit(this), 1126, 217, 100, 49, 14);
    m_unit = Place(new QLineEdit(QStringLiteral("MB"), this), 1124, 267, 100, 22, 14);
    m_unit->setReadOnly(true);
    m_unitSpin = Place(new QToolButton(this), 1129, 290, 100, 11, 14);
    m_unitSpin->setArrowType(Qt::UpArrow);
    Place(new QGroupBox(QStringLiteral("Header Information"), this), -1, 10, 122, 348, 42);
    Caption(this, "Header\n(in hexadecimal)", 16, 136, 58, 18);
    m_sig = Place(new QLineEdit(this), 1125, 76, 138, 83, 14);
    Caption(this, "At Offset\n(in decimal)", 168, 135, 46, 18);
    m_offset = Place(new QLineEdit(this), 1127, 217, 137, 84, 14);
    auto* help = Place(new QPushButton(QStringLiteral("Help"), this), 1059, 8, 178, 50, 14);
    m_ok = Place(new QPushButton(QStringLiteral("OK"), this), IDOK, 256, 178, 50, 14);
    auto* cancel = Place(new QPushButton(QStringLiteral("Cancel"), this), IDCANCEL, 311, 178, 50, 14);
    // Push buttons in a dialog are auto-default unless told otherwise, and a focused Help or
    // Cancel would then take the Enter key. With this off, Enter goes to OK.
    for (QPushButton* b : {help, m_ok, cancel}) b->setAutoDefault(false);
    m_ok->setDefault(true);
    for (QWidget* w :
         {static_cast<QWidget*>(m_name), static_cast<QWidget*>(m_ext), static_cast<QWidget*>(m_sig),
          static_cast<QWidget*>(m_offset), static_cast<QWidget*>(m_size), static_cast<QWidget*>(m_group)}) {
        InputColours(w);
    }

    // The group names are added in string id order, so the combo index is the group number: the
    // first id gives group 0. accept stores the index on that basis, so the items must not be
    // sorted or filtered.
    for (unsigned id = kHeaderGroupFirstStringId; id < kHeaderGroupFirstStringId + kHeaderGroupCount; ++id) {
        m_group->addItem(S(id));
    }
    m_ok->setEnabled(false);
    if (m_pEntry) {
        m_name->setText(Q(m_pEntry->m_strName));
        m_ext->setText(Q(m_pEntry->m_strExtension));
        m_offset->setText(QString::number(m_pEntry->m_nSignatureOffset));
        m_sig->setText(Q(FormatSignatureText(*m_pEntry)));
        // mb is passed along with the entry and read after the call, so the size text has to be
        // formatted before the unit label is chosen.
        bool mb = true;
        m_size->setText(Q(FormatSizeText(*m_pEntry, mb)));
        m_unit->setText(mb ? QStringLiteral("MB") : QStringLiteral("KB"));
        // A group number outside the list would leave the combo without a selection, so it is
        // shown as group 0.
        m_group->setCurrentIndex(m_pEntry->m_nGroup < kHeaderGroupCount ? m_pEntry->m_nGroup : 0);
        // For a preset entry only the size and its unit switch stay usable. accept passes the same
        // preset flag on to ApplyHeaderEdit.
        if (m_pEntry->m_bPreset) {
            for (QWidget* w :
                 {static_cast<QWidget*>(m_name), static_cast<QWidget*>(m_ext), static_cast<QWidget*>(m_sig),
                  static_cast<QWidget*>(m_offset), static_cast<QWidget*>(m_group)}) {
                w->setEnabled(false);
            }
        }
    }
    // These connections come after the fields are filled, so the filling does not reach UpdateOk
    // and it is called once by hand at the end. The size is left out: an empty size does not
    // disable OK.
    for (QLineEdit* e : {m_name, m_ext, m_sig, m_offset})
        connect(e, &QLineEdit::textChanged, this, &CAddHeader::UpdateOk);
    connect(m_unitSpin, &QToolButton::clicked, this, &CAddHeader::SwitchUnit);
    connect(m_ok, &QPushButton::clicked, this, &CAddHeader::accept);
    connect(cancel, &QPushButton::clicked, this, &CAddHeader::reject);
    connect(help, &QPushButton::clicked, this, &CAddHeader::OnHelp);
    UpdateOk();
}

// Only emptiness is tested here. Whether the hex text, the offset or the size makes sense is
// decided when accept hands them over.
void CAddHeader::UpdateOk() {
    m_ok->setEnabled(!m_name->text().isEmpty() && !m_ext->text().isEmpty() && !m_sig->text().isEmpty() &&
                     !m_offset->text().isEmpty());
}

void CAddHeader::SwitchUnit() {
    // mb goes in as the unit now shown and is read again for the label, so number and unit change
    // together.
    bool mb = m_unit->text() == QStringLiteral("MB");
    m_size->setText(Q(SwitchSizeUnit(U(m_size->text()), mb)));
    m_unit->setText(mb ? QStringLiteral("MB") : QStringLiteral("KB"));
}

void CAddHeader::OnHelp() { OpenHelpContext(m_app, sigui::HELP_HEADER_EDITOR); }

// Replaces the dialog's own accept, so OK closes the dialog only by reaching the base call at the
// end.
void CAddHeader::accept() {
    HeaderEditInput in;
    in.name = U(m_name->text());
    in.extension = U(m_ext->text());
    in.signature = U(m_sig->text());
    in.offset = U(m_offset->text());
    in.size = U(m_size->text());
    in.unitMb = m_unit->text() == QStringLiteral("MB");
    // With nothing selected currentIndex is -1, which the cast would turn into 255, so it is
    // replaced by group 0.
    in.group = static_cast<uint8_t>(m_group->currentIndex() < 0 ? 0 : m_group->currentIndex());
    HeaderEditOutcome o;
    if (m_pEntry) {
        o = ApplyHeaderEdit(in, m_pEntry->m_bPreset != 0, *m_pEntry);
    } else {
        // The new entry is built in a local first and appended only if the build reported no
        // message, so rejected input never reaches the list.
        HeaderEntry e;
        o = BuildNewHeaderEntry(in, e);
        if (o.messageId == 0 && !AppendHeaderEntry(m_app, e)) m_fnShowMessage(LoadString(IDS_APPEND_FAILED));
    }
    if (o.messageId != 0) {
        m_fnShowMessage(LoadString(static_cast<unsigned>(o.messageId)));
        // Outcomes that name another field, or none, give null here, and the focus then stays
        // where it is.
        QLineEdit* field = o.focus == HeaderEditField::Name        ? m_name
                           : o.focus == HeaderEditField::Extension ? m_ext
                           : o.focus == HeaderEditField::Signature ? m_sig
                           : o.focus == HeaderEditField::Size      ? m_size
                                                                   : nullptr;
        // Clearing the name, extension or signature fires textChanged, so UpdateOk disables OK
        // until the field is filled again. Clearing the size does not.
        if (field && o.clearField) field->clear();
        if (field) field->setFocus();
        return;
    }
    CGradientDialog::accept();
}

}  // namespace morvane
