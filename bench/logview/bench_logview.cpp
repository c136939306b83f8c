// Appends 100,000 lines to the log list of a shown main window and prints how
// long that took, twice: all lines in one burst, and each line in an event of
// its own as sessions log (the window handles its pending events after every
// line), each time until the last line is on screen; and the peak memory.
// Then measures what the log holds in memory per row: it logs rows of one
// length (short, as most replies; long, as the longest command line a client
// may send) until the list has shown them, and prints the growth of the
// process's resident memory per row, and the resident memory once a flood of
// long rows has far outrun what the log keeps.
// Run with QT_QPA_PLATFORM=offscreen where there is no display.
// Arguments: the number of lines (default 100000).

#include "winServer.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTableView>
#include <QTextStream>

namespace
{

// A figure of /proc/self/status in kB, where the system reports it.
qint64 StatusFigure(const char* name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith(name))
                return line.mid(qstrlen(name)).simplified().split(' ').first().toLongLong();
        }
    }
    return -1;
}

// Logs the lines and waits until the last of them is on screen.
void LogAndShow(winServer& window, int lines, bool eventPerLine, const std::function<QString(int)>& line)
{
    for (int i = 0; i < lines; ++i) {
        window.Loggit(line(i));
        if (eventPerLine)
            QApplication::processEvents();
    }
    // One line more that no other line equals marks the end.
    const QString last = QStringLiteral("end of %1 lines").arg(lines);
    window.Loggit(last);
    const QAbstractItemModel* model = window.Listbox1()->model();
    while (model->rowCount() == 0 || model->index(model->rowCount() - 1, 0).data().toString() != last)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    window.Listbox1()->viewport()->repaint();
    QApplication::processEvents();
}

void Speed(int lines)
{
    for (const bool eventPerLine : {false, true}) {
        winServer window;
        window.show();
        QApplication::processEvents();

        QElapsedTimer timer;
        timer.start();
        LogAndShow(window, lines, eventPerLine, [](int i) {
            return i % 2 ? QStringLiteral("226 Transfer complete.") : QStringLiteral("RETR file%1.bin").arg(i);
        });
        const qint64 elapsed = timer.elapsed();

        QTextStream(stdout) << lines << " lines " << (eventPerLine ? "one per event" : "in one burst")
                            << ", shown: " << elapsed << " ms, rows kept: " << window.Listbox1()->model()->rowCount()
                            << ", peak memory so far: " << StatusFigure("VmHWM:") << " kB\n";
    }
}

// Resident memory per row for rows of the given length; the line is a
// command as a client sends it, made unique so that no text is shared.
void MemoryPerRow(int rows, int length)
{
    winServer window;
    window.show();
    QApplication::processEvents();
    const qint64 before = StatusFigure("VmRSS:");
    const QString filler(length, QLatin1Char('x'));
    LogAndShow(window, rows, false, [&](int i) {
        return (QStringLiteral("NOOP %1 ").arg(i) + filler).left(length);
    });
    const qint64 after = StatusFigure("VmRSS:");
    const int kept = window.Listbox1()->model()->rowCount();
    QTextStream(stdout) << rows << " rows of " << length << " characters logged, " << kept
                        << " kept: resident memory grew by " << (after - before) / 1024 << " MiB, "
                        << (kept ? (after - before) * 1024 / kept : 0) << " bytes per row kept; now "
                        << after / 1024 << " MiB\n";
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int lines = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;
    const QString part = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (part.isEmpty() || part == QLatin1String("speed"))
        Speed(lines);
    if (part.isEmpty() || part == QLatin1String("short"))
        MemoryPerRow(lines, 24);
    if (part.isEmpty() || part == QLatin1String("long"))
        MemoryPerRow(lines / 10, 8192);
    if (part.isEmpty() || part == QLatin1String("flood"))
        MemoryPerRow(lines * 5, 8192);
    return 0;
}
