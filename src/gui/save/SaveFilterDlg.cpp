/*
 * Edits the list of file masks in the shared save state while the dialog is open. Add and Remove
 * change m_pFileMaskList at once and bring the list box and the button states into line with it.
 * Include and Exclude record the mode and close with the list kept, while reject cuts it back to
 * the count noted in the constructor. m_nSelectedPreset links the two ways of entering a mask: a
 * choice in the combo box sets it, typing clears it.
 */
#include "gui/save/SaveFilterDlg.h"

#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include "app/AppState.h"
#include "gui/save/SaveDlgCommon.h"
#include "gui/ui/ColumnWidths.h"
#include "gui/ui/DialogScaler.h"
#include "gui/ui/UiColors.h"
#include "save/SaveCodes.h"
#include "save/SaveLogic.h"

namespace morvane {

CAddFileFilter::CAddFileFilter(AppState& app, QWidget* parent) : CGradientDialog(parent), m_app(app) {
    SetUpSaveDialog(this, 192, 270, 190);
    m_group = new QGroupBox(QStringLiteral("Add File Filter"), this);
    m_group->setObjectName(SaveControlName(1036));
    m_group->setFont(SaveFontBold16());
    m_group->setGeometry(DluToPixels(7, 26, 256, 140));

    auto* label = new QLabel(QStringLiteral("Enter File Basis:"), this);
    label->setGeometry(DluToPixels(15, 42, 80, 10));
    m_combo = new QComboBox(this);
    m_combo->setObjectName(SaveControlName(1185));
    m_combo->setEditable(true);
    // Without NoInsert, Enter would add the typed text as a new row. The rows must stay in preset
    // order, because OnAdd uses the row number as the preset index.
    m_combo->setInsertPolicy(QComboBox::NoInsert);
    m_combo->setGeometry(DluToPixels(15, 54, 180, 14));
    for (const FileMaskPreset& preset : FileMaskPresets()) {
        m_combo->addItem(SaveStr(preset.labelId));
        m_combo->setItemData(m_combo->count() - 1, SaveStr(preset.labelId), Qt::ToolTipRole);  // cut entries
    }
    FitPopupWidth(m_combo);
    // The first item added to an empty combo box becomes current, so the box is set back to no
    // choice.
    m_combo->setCurrentIndex(-1);
    m_combo->clearEditText();
    m_combo->lineEdit()->setMaxLength(259);

    m_list = new QListWidget(this);
    m_list->setObjectName(SaveControlName(1265));
    m_list->setGeometry(DluToPixels(15, 74, 180, 86));
    for (QWidget* w : {static_cast<QWidget*>(m_combo), static_cast<QWidget*>(m_list)}) {
        QPalette pal = w->palette();
        pal.setColor(QPalette::Base, ColorRef(0xCCF7FF));
        w->setPalette(pal);
    }

    auto makeButton = [this](int id, const char* text, int x, int y) {
        auto* b = new QPushButton(QString::fromLatin1(text), this);
        b->setObjectName(SaveControlName(id));
        b->setGeometry(DluToPixels(x, y, 58, 14));
        b->setAutoDefault(false);
        return b;
    };
    m_btnAdd = makeButton(1059, "Add", 200, 54);
    m_btnRemove = makeButton(1067, "Remove", 200, 74);
    m_btnInclude = makeButton(1131, "Include", 200, 110);
    m_btnExclude = makeButton(1167, "Exclude", 200, 128);
    auto* help = makeButton(1073, "Help", 140, 170);
    auto* cancel = makeButton(2, "Cancel", 205, 170);
    // The hidden default button: Enter never closes the dialog through it.
    auto* hiddenOk = makeButton(1, "OK", 0, 0);
    hiddenOk->hide();
    for (QPushButton* b : {m_btnAdd, m_btnRemove, m_btnInclude, m_btnExclude}) b->setEnabled(false);

    connect(m_btnAdd, &QPushButton::clicked, this, &CAddFileFilter::OnAdd);
    connect(m_btnRemove, &QPushButton::clicked, this, &CAddFileFilter::OnRemove);
    connect(m_btnInclude, &QPushButton::clicked, this, &CAddFileFilter::OnInclude);
    connect(m_btnExclude, &QPushButton::clicked, this, &CAddFileFilter::OnExclude);
    connect(help, &QPushButton::clicked, this, &CAddFileFilter::OnHelp);
    connect(cancel, &QPushButton::clicked, this, &CAddFileFilter::reject);
    connect(m_combo, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        m_nSelectedPreset = index;
        m_btnAdd->setEnabled(true);
    });
    // textEdited comes only from typing. The text that a chosen row puts into the edit does not
    // send it, so the preset index survives the choice.
    connect(m_combo->lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) {
        m_nSelectedPreset = -1;
        m_btnAdd->setEnabled(!text.isEmpty());
    });
    connect(m_list, &QListWidget::itemSelectionChanged, this,
            [this] { m_btnRemove->setEnabled(m_list->count() > 0 && !m_list->selectedItems().isEmpty()); });

    FillList();
    m_nMaskCount = m_nMaskCountAtOpen = static_cast<uint16_t>(m_app.save.m_pFileMaskList.size());
    SetIncludeExclude(!m_app.save.m_pFileMaskList.empty());
}

void CAddFileFilter::FillList() {
    m_list->clear();
    for (const std::string& mask : m_app.save.m_pFileMaskList) m_list->addItem(SaveQ8(mask));
}

void CAddFileFilter::SetIncludeExclude(bool enable) {
    m_btnInclude->setEnabled(enable);
    m_btnExclude->setEnabled(enable);
}

void CAddFileFilter::showEvent(QShowEvent* e) {
    CGradientDialog::showEvent(e);
    if (!m_bFocusSet) {
        m_bFocusSet = 1;
        m_combo->setFocus();
    }
}

void CAddFileFilter::OnAdd() {
    const QString text = m_combo->currentText().left(259);
    if (text.isEmpty()) return;
    // The index counts only while the edit still shows that row's label: row 2 chosen and
    // unchanged gives 2, while any other text gives -1.
    const int preset = m_nSelectedPreset >= 0 && m_nSelectedPreset < static_cast<int>(FileMaskPresets().size()) &&
                               text == m_combo->itemText(m_nSelectedPreset)
                           ? m_nSelectedPreset
                           : -1;
    AddFileMasks(m_app.save.m_pFileMaskList, SaveU8(text), preset);
    // Refilled and counted from the stored list, so nothing here depends on how many masks the
    // call added.
    FillList();
    m_nMaskCount = static_cast<uint16_t>(m_app.save.m_pFileMaskList.size());
    m_combo->setCurrentIndex(-1);
    m_combo->clearEditText();
    // Clearing the box in code sends neither activated nor textEdited, so the index and the Add
    // button are reset by hand.
    m_nSelectedPreset = -1;
    SetIncludeExclude(true);
    m_btnAdd->setEnabled(false);
}

void CAddFileFilter::OnRemove() {
    QListWidgetItem* item = m_list->currentItem();
    // clearSelection below leaves the current item in place, so a current item alone does not mean
    // that one is selected.
    if (!item || m_list->selectedItems().isEmpty()) return;
    // The text is read before the row goes. takeItem hands the item over to the caller, who has to
    // delete it.
    RemoveFileMask(m_app.save.m_pFileMaskList, SaveU8(item->text()));
    delete m_list->takeItem(m_list->row(item));
    if (m_nMaskCount > 0) --m_nMaskCount;
    m_list->clearSelection();
    m_btnRemove->setEnabled(false);
    if (m_list->count() == 0) SetIncludeExclude(false);
}

void CAddFileFilter::OnInclude() {
    m_app.save.m_nFileMaskMode = 0;
    // Closes through done, not reject, so the masks stay in the list.
    done(PROMPT_RESULT_OTHER);
}

void CAddFileFilter::OnExclude() {
    m_app.save.m_nFileMaskMode = 1;
    done(PROMPT_RESULT_OTHER);
}

void CAddFileFilter::OnHelp() { OpenSaveHelp(m_app, HELP_SAVE_FILTER); }

void CAddFileFilter::reject() {
    // The count from opening is the length to keep: opened with 2 masks and cancelled after 3 were
    // added, the list goes from 5 back to 2.
    CutFileMaskList(m_app.save.m_pFileMaskList, m_nMaskCountAtOpen);
    done(IDCANCEL);
}

void CAddFileFilter::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // Enter never closes the dialog; with text in the combo box it adds.
        if (!m_combo->currentText().isEmpty()) OnAdd();
        e->accept();
        return;
    }
    CGradientDialog::keyPressEvent(e);
}

}  // namespace morvane
