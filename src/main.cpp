// The program: a Qt application whose windows come from morvane_gui.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Vornhal Morvane");
    QLabel window("Vornhal Morvane");
    window.setWindowTitle("Vornhal Morvane");
    window.resize(640, 480);
    window.show();
    return app.exec();
}
