// Prints where the dialog's controls sit inside its window on the display Qt
// is given, one line each: "control<id> X Y" for the centre of each control
// and "tab<i> X Y" for each page's tab. A test that drives the real program
// with the mouse on a virtual display clicks there; both lay the dialog out
// with the same fonts and style.
//   benchory-dialog-layout
#include "ConsoleOperator.h"
#include "StationDialog.h"

#include <QApplication>
#include <QTabBar>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchory::ConsoleOperator op;
    benchory::StationDialog dialog(&op);
    dialog.setAutoDetection(false);
    dialog.show();
    QApplication::processEvents();
    auto& controls = dialog.controls();
    auto print = [&](const char* what, int n, QWidget* w, QPoint centre) {
        const QPoint at = w->mapTo(&dialog, centre);
        std::printf("%s%d %d %d\n", what, n, at.x(), at.y());
    };
    if (auto* tabs = qobject_cast<QTabBar*>(controls.Widget(benchory::control::tab))) {
        for (int i = 0; i < tabs->count(); ++i) print("tab", i, tabs, tabs->tabRect(i).center());
        // The other page's controls take their places once it is shown.
        tabs->setCurrentIndex(1);
        QApplication::processEvents();
    }
    for (int id = benchory::control::first; id <= benchory::control::last; ++id) {
        if (QWidget* w = controls.Widget(id)) print("control", id, w, w->rect().center());
    }
    std::fflush(stdout);
    dialog.close();
    return 0;
}
