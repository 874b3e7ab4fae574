#pragma once
// The skinned main frame and its content dialog.
//
// CTransDlg is a frameless top-level window with per-pixel alpha whose
// whole look is one picture (PNG 157, 640 x 715): the background image with
// the skin children (CTransWnd) drawn over it. Pixels of alpha 0 are neither
// shown nor take the mouse (the window's input mask follows the alpha), and
// a press on any visible pixel drags the window. The content dialog
// (a CStandardDlg) lies over the frame's whole client area as a child whose
// own empty surface is left unpainted, so the skin shows through it.
#include <QDialog>
#include <QImage>
#include <QPoint>

#include <cstdint>
#include <vector>

#include "gui/ui/GradientDialog.h"
#include "gui/ui/TransWnd.h"
#include "gui/ui/UiColors.h"

namespace morvane {

class CStandardDlg;

class CTransDlg : public QDialog, public IRenderListener {
    Q_OBJECT
public:
    explicit CTransDlg(QWidget* parent = nullptr, unsigned backgroundId = IDP_SKIN_DEFAULT);
    ~CTransDlg() override;

    static constexpr unsigned IDP_SKIN_DEFAULT = 157;

    // Creates the frame's parts once (also done by DoModal and the first
    // show): centre it, make the content dialog, register the skin children
    // and compose the skin.
    void Create();
    int DoModal();

    // Registers a skin child: listener, visible/disabled copy, drawing order.
    void AddChild(CTransWnd* child);
    // Recomposes the whole skin picture and the window's input mask.
    void UpdateLayered();
    void OnRenderRequest(CTransWnd* changed) override;

    const QImage& ComposedSkin() const { return m_composed; }
    CStandardDlg* Content() const { return m_pContent; }

    QImage m_pBackground;
    uint8_t m_bDragMove = 1;
    uint8_t m_bCenterOnCreate = 1;
    CStandardDlg* m_pContent = nullptr;  // owned (a child widget)
    std::vector<CTransWnd*> m_children;  // not owned, drawing order

public slots:
    void reject() override { done(IDCANCEL); }
    void accept() override { done(IDOK); }

protected:
    // Returns the new content dialog (parented by the frame later) or null.
    virtual CStandardDlg* CreateContentDialog() = 0;
    // Creates and registers the skin children (AddChild).
    virtual void CreateButtons() = 0;

    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    bool m_bCreated = false;
    bool m_bManualMove = false;
    QPoint m_ptGrab;
    QImage m_composed;
};

// Base of content dialogs laid over a skin frame.
class CStandardDlg : public QDialog {
    Q_OBJECT
public:
    explicit CStandardDlg(COLORREF keyColour = CR_KEY_GREEN, QWidget* parent = nullptr);

    // Ends the skin frame (close) and then this dialog with IDOK: the first
    // step of every hand-over from the start screen to a task screen.
    void CloseWithParent();
    // Run by the frame before the content is shown (the dialog's own set-up).
    virtual void OnInitDialog() {}

    COLORREF m_crKey;

public slots:
    void accept() override;  // OnOK: close the frame first, then end with IDOK
    void reject() override;  // OnCancel: close the frame first, then end with IDCANCEL

private:
    void CloseParentFrame();
};

}  // namespace morvane
