// Appends 100,000 lines to the log list of a shown main window and prints how
// long that took, twice: all lines in one burst, and each line in an event of
// its own as sessions log (the window handles its pending events after every
// line), each time until the last line is on screen; and the peak memory.
// Run with QT_QPA_PLATFORM=offscreen where there is no display.
// Arguments: the number of lines (default 100000).

#include "winServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTableView>
#include <QTextStream>

// The process's peak resident memory as the system reports it, where it does.
QString PeakMemory()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                return QString::fromLatin1(line.mid(6).simplified());
        }
    }
    return QStringLiteral("unknown");
}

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
        // The list shows logged lines a moment later: the time counts until
        // the last of them is on screen.
        while (window.Listbox1()->model()->rowCount() < lines)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        window.Listbox1()->viewport()->repaint();
        QApplication::processEvents();
        const qint64 elapsed = timer.elapsed();

        QTextStream(stdout) << window.Listbox1()->model()->rowCount() << " lines "
                            << (eventPerLine ? "one per event" : "in one burst") << ", shown: " << elapsed
                            << " ms, peak memory so far: " << PeakMemory() << "\n";
    }
    return 0;
}
