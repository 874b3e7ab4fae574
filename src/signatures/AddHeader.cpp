/*
 * Shows the dialog that adds a file signature or edits an existing one, depending on whether the
 * constructor gets an entry. The constructor builds the widgets, fills them from the entry and
 * only then connects the signals. UpdateOk gates the OK button on non-empty text, while accept
 * hands the raw text to the header editor functions, which return a message id and the field at
 * fault. The read-only unit box doubles as state: its text, MB or KB, is what SwitchUnit and
 * accept read.
 */
#include "signatures/AddHeader.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/AppState.h"
#include "res/StringTable.h"
#include "signatures/HeaderEditor.h"
#include "signatures/HeaderList.h"

namespace morvane {

namespace {

// The length is passed along, so the conversion does not depend on a terminating zero; U does the
// same in the other direction.
QString Q(const std::u16string& s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }
std::u16string U(const QString& s) { return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size())); }
QString S(unsigned id) { return QString::fromStdString(LoadString(id)); }

template <class W>
W* Named(W* w, int id) {
    // Returns the widget with its own type, so that creation, naming and assignment fit in one
    // expression.
    w->setObjectName(QString::number(id));
    return w;
}

}  // namespace

// The entry pointer is kept, not copied, and accept edits through it, so the entry must stay in
// place while the dialog is in use. Null means a new entry.
CAddHeader::CAddHeader(AppState& app, HeaderEntry* entry, QWidget* parent)
    : QDialog(parent), m_app(app), m_pEntry(entry) {
    setWindowTitle(QStringLiteral("Add/Edit Header File"));
    setObjectName(QStringLiteral("193"));
    // accept reports through this callable. It captures this, so it must not be called after the
    // dialog is gone.
    m_fnShowMessage = [this](const std::string& text) {
        QMessageBox::information(this, QStringLiteral("Vornhal Morvane"), QString::fromStdString(text));
    };

    auto* outer = new QVBoxLayout(this);
    outer->addWidget(Named(new QLabel(QStringLiteral("Vornhal Morvane"), this), 1093));
    auto* box = Named(new QGroupBox(QStringLiteral("Add/Edit Header File"), this), 1036);
    outer->addWidget(box);
    auto* grid = new QGridLayout(box);
    auto* help = new QLabel(QStringLiteral(
        "Specify signature by entering header(maximum 8 bytes, Ex: 01 ff 0c d1 f4 00 03 05) in hexadecimal format "
        "and its corresponding offset (between 0 and 511) in decimal format"), box);
    help->setWordWrap(true);
    grid->addWidget(help, 0, 0, 1, 5);
    m_name = Named(new QLineEdit(box), 1130);
    m_group = Named(new QComboBox(box), 1128);
    m_ext = Named(new QLineEdit(box), 1123);
    m_size = Named(new QLineEdit(box), 1126);
    m_unit = Named(new QLineEdit(QStringLiteral("MB"), box), 1124);
    // Not editable by typing, so the text can only be one of the two labels that the code compares
    // against.
    m_unit->setReadOnly(true);
    m_unitSpin = Named(new QToolButton(box), 1129);
    m_unitSpin->setArrowType(Qt::UpArrow);
    m_sig = Named(new QLineEdit(box), 1125);
    m_offset = Named(new QLineEdit(box), 1127);
    grid->addWidget(new QLabel(QStringLiteral("Software Name"), box), 1, 0);
    grid->addWidget(m_name, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Group"), box), 1, 2);
    grid->addWidget(m_group, 1, 3, 1, 2);
    grid->addWidget(new QLabel(QStringLiteral("File Extension"), box), 2, 0);
    grid->addWidget(m_ext, 2, 1);
    grid->addWidget(new QLabel(QStringLiteral("Max File Size"), box), 2, 2);
    grid->addWidget(m_size, 2, 3);
    auto* unitRow = new QHBoxLayout;
    unitRow->addWidget(m_unit);
    unitRow->addWidget(m_unitSpin);
    grid->addLayout(unitRow, 2, 4);
    auto* info = new QGroupBox(QStringLiteral("Header Information"), box);
    auto* infoGrid = new QGridLayout(info);
    infoGrid->addWidget(new QLabel(QStringLiteral("Header\n(in hexadecimal)"), info), 0, 0);
    infoGrid->addWidget(m_sig, 0, 1);
    infoGrid->addWidget(new QLabel(QStringLiteral("At Offset\n(in decimal)"), info), 0, 2);
    infoGrid->addWidget(m_offset, 0, 3);
    grid->addWidget(info, 3, 0, 1, 5);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Named(new QPushButton(QStringLiteral("Help"), this), 1059));
    buttons->addStretch();
    m_ok = Named(new QPushButton(QStringLiteral("OK"), this), 1);
    auto* cancel = Named(new QPushButton(QStringLiteral("Cancel"), this), 2);
    buttons->addWidget(m_ok);
    buttons->addWidget(cancel);
    outer->addLayout(buttons);

    // Groups are added in string id order, so the combo box index is the group number that accept
    // passes on.
    for (unsigned id = kHeaderGroupFirstStringId; id < kHeaderGroupFirstStringId + kHeaderGroupCount; ++id) {
        m_group->addItem(S(id));
    }
    m_ok->setEnabled(false);
    if (m_pEntry) {
        m_name->setText(Q(m_pEntry->m_strName));
        m_ext->setText(Q(m_pEntry->m_strExtension));
        m_offset->setText(QString::number(m_pEntry->m_nSignatureOffset));
        m_sig->setText(Q(FormatSignatureText(*m_pEntry)));
        bool mb = true;
        m_size->setText(Q(FormatSizeText(*m_pEntry, mb)));
        // The label follows mb as it stands after FormatSizeText, so the number and its unit
        // belong together.
        m_unit->setText(mb ? QStringLiteral("MB") : QStringLiteral("KB"));
        // A group number outside the list is shown as group 0, and accept then passes 0 unless the
        // user picks another.
        m_group->setCurrentIndex(m_pEntry->m_nGroup < kHeaderGroupCount ? m_pEntry->m_nGroup : 0);
        // A preset entry keeps its name, extension, signature, offset and group locked; the size
        // and its unit stay open to change.
        if (m_pEntry->m_bPreset) {
            for (QWidget* w : {static_cast<QWidget*>(m_name), static_cast<QWidget*>(m_ext), static_cast<QWidget*>(m_sig),
                               static_cast<QWidget*>(m_offset), static_cast<QWidget*>(m_group)}) {
                w->setEnabled(false);
            }
        }
    }
    // The size is not watched, since OK does not depend on it; an empty size goes to the editor
    // functions as it is.
    for (QLineEdit* e : {m_name, m_ext, m_sig, m_offset}) connect(e, &QLineEdit::textChanged, this, &CAddHeader::UpdateOk);
    connect(m_unitSpin, &QToolButton::clicked, this, &CAddHeader::SwitchUnit);
    connect(m_ok, &QPushButton::clicked, this, &CAddHeader::accept);
    connect(cancel, &QPushButton::clicked, this, &CAddHeader::reject);
    // The fields were filled before the connections existed, so no signal has updated the button
    // yet. Without this call, OK would stay disabled for an existing entry.
    UpdateOk();
}

void CAddHeader::UpdateOk() {
    m_ok->setEnabled(!m_name->text().isEmpty() && !m_ext->text().isEmpty() && !m_sig->text().isEmpty() &&
                     !m_offset->text().isEmpty());
}

void CAddHeader::SwitchUnit() {
    bool mb = m_unit->text() == QStringLiteral("MB");
    // The number is converted first, starting from the unit shown, and the label is then set from
    // mb as the call leaves it.
    m_size->setText(Q(SwitchSizeUnit(U(m_size->text()), mb)));
    m_unit->setText(mb ? QStringLiteral("MB") : QStringLiteral("KB"));
}

void CAddHeader::accept() {
    HeaderEditInput in;
    in.name = U(m_name->text());
    in.extension = U(m_ext->text());
    in.signature = U(m_sig->text());
    in.offset = U(m_offset->text());
    in.size = U(m_size->text());
    in.unitMb = m_unit->text() == QStringLiteral("MB");
    // A combo box without a selection reports -1, which would become 255 in the cast, so it is
    // mapped to group 0.
    in.group = static_cast<uint8_t>(m_group->currentIndex() < 0 ? 0 : m_group->currentIndex());
    HeaderEditOutcome o;
    if (m_pEntry) {
        o = ApplyHeaderEdit(in, m_pEntry->m_bPreset != 0, *m_pEntry);
    } else {
        // The new entry is built in a local, so input that is refused never reaches the list.
        HeaderEntry e;
        o = BuildNewHeaderEntry(in, e);
        if (o.messageId == 0 && !AppendHeaderEntry(m_app, e)) m_fnShowMessage(LoadString(IDS_APPEND_FAILED));
    }
    if (o.messageId != 0) {
        m_fnShowMessage(LoadString(static_cast<unsigned>(o.messageId)));
        QLineEdit* field = o.focus == HeaderEditField::Name ? m_name
                           : o.focus == HeaderEditField::Extension ? m_ext
                           : o.focus == HeaderEditField::Signature ? m_sig
                           : o.focus == HeaderEditField::Size ? m_size
                                                              : nullptr;
        // Clearing the name, extension or signature also disables OK, through textChanged and
        // UpdateOk, until something is typed again.
        if (field && o.clearField) field->clear();
        if (field) field->setFocus();
        // Returning before the base class call keeps the dialog open with the remaining input
        // intact.
        return;
    }
    QDialog::accept();
}

}  // namespace morvane
