#pragma once
// The About box (product, version, supported file systems, the system it
// runs on, contact and support links from the product values) and the
// licence-agreement viewer it opens (eula.dat of the install folder).
#include <QString>
#include <QStringList>

#include <filesystem>

#include "gui/ui/GradientDialog.h"

class QListWidget;
class QLabel;

namespace morvane {

class CZOKRAApp;
class CDragTitle;

// The system lines of the About box: name (1020), version (1021) and
// release (1022).
struct SystemDetails {
    QString name, version, release;
};
SystemDetails ReadSystemDetails();

// The licence text, one row per line (line ends removed); empty when the
// file cannot be read.
QStringList ReadEulaLines(const std::filesystem::path& file);

class CAboutDlg : public CGradientDialog {
    Q_OBJECT
public:
    CAboutDlg(CZOKRAApp& app, QWidget* parent = nullptr);
    // Runs the box; "EULA" closes it and then shows the agreement.
    int DoModal() override;

    QLabel* Label(int id) const;
    void OnLink(int id);
    void OnEula();

private:
    CZOKRAApp& m_app;
    CDragTitle* m_title = nullptr;
};

class CEula : public CGradientDialog {
    Q_OBJECT
public:
    CEula(CZOKRAApp& app, QWidget* parent = nullptr);
    QListWidget* List() const { return m_list; }

private:
    QListWidget* m_list = nullptr;
};

}  // namespace morvane
