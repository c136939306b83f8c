// Appends 100,000 lines to the log list of a shown main window and prints how
// long that took, twice: all lines in one burst, and each line in an event of
// its own as sessions log (the window handles its pending events after every
// line). Run with QT_QPA_PLATFORM=offscreen where there is no display.
// Arguments: the number of lines (default 100000).

#include "winServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTextStream>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int lines = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;

    for (const bool eventPerLine : {false, true}) {
        winServer window;
        window.show();
        QApplication::processEvents();

        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < lines; ++i) {
            window.Loggit(i % 2 ? QStringLiteral("226 Transfer complete.") : QStringLiteral("RETR file%1.bin").arg(i));
            if (eventPerLine)
                QApplication::processEvents();
        }
        window.Listbox1()->viewport()->repaint();
        QApplication::processEvents();
        const qint64 elapsed = timer.elapsed();

        QTextStream(stdout) << window.Listbox1()->model()->rowCount() << " lines "
                            << (eventPerLine ? "one per event" : "in one burst") << ", shown: " << elapsed
                            << " ms\n";
    }
    return 0;
}
