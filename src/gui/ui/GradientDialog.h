#pragma once
// Base of the program's ordinary caption-less dialogs: the shared light
// background with its green title band (PaintGradientBackground), Windows
// style result codes, and the template layout helper.
#include <QDialog>

namespace morvane {

struct DialogTemplate;

// Before a dialog is shown: places it centred over its parent's window (over
// the screen when it has none or that window is hidden), inside the screen's
// free area. The position is set, not left to Qt: a window manager places a
// window without a set position itself, often at the screen's top-left. A
// dialog shown already or moved (by its user, by its code) stays where it is.
void PlaceOverParent(QWidget* dialog);

// Puts the keyboard in the first list or field (in the focus chain) of a
// shown window, unless it is in one already; a window with none keeps its
// focus (a message box: its button).
void FocusFirstListOrField(QWidget* window);

// Results of modal dialogs and message boxes.
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

class CGradientDialog : public QDialog {
    Q_OBJECT
public:
    explicit CGradientDialog(QWidget* parent = nullptr);

    // Runs the dialog modally; the result is the code it ended with
    // (IDOK for OK, IDCANCEL for Cancel, Esc and close, or done(n)).
    virtual int DoModal();

    // Lays the dialog out from its template at 96 DPI through the shared
    // scaler (see ScaleDialogForDpi).
    void ApplyTemplate(const DialogTemplate& tpl);

    // Whether a dialog of this one's own (a question, a message) is open
    // over it: a dialog that ends by itself waits for its answer, as a
    // modal message over a hidden window can be neither seen nor answered
    // and holds every other window of the program.
    bool DialogOpenOverThis() const;

    // Draw a 1-pixel black frame around the client area (the templates'
    // "background frame" static).
    void SetBlackFrame(bool on) {
        m_bBlackFrame = on;
        update();
    }

public slots:
    void setVisible(bool visible) override;
    void accept() override { done(IDOK); }
    void reject() override { done(IDCANCEL); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool m_bBlackFrame = false;
};

}  // namespace morvane
