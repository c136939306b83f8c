// The log list: one row per message, coloured by the kind of line, with copy
// and clear from its contextual menu and from Control+C and Control+A.

#include "winServer.h"

#include "LineEnd.h"
#include "LogListModel.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTableView>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

namespace
{

// Reply lines begin with their three-digit code; everything else does not.
const QColor kReplyRowColour(0, 128, 255, 102);
const QColor kOtherRowColour(0, 255, 64, 102);

// Rows logged within this time reach the list together, in one insertion and
// one scroll to the end: the list lays itself out and repaints at most this
// often however fast the sessions log, while a line still shows well within
// the blink of an eye after it was logged.
constexpr int kLogRowsDelay = 25;

const QString kCopy = QStringLiteral("Copy");
const QString kCopyAll = QStringLiteral("Copy All");
const QString kClearLog = QStringLiteral("Clear Log");

// The first n characters of a text, counted as characters: a character
// outside the basic plane is not cut in half.
QString FirstCharacters(const QString& text, int n)
{
    int end = 0;
    for (int taken = 0; taken < n && end < text.size(); ++taken)
        end += (text.at(end).isHighSurrogate() && end + 1 < text.size()) ? 2 : 1;
    return text.left(end);
}

// A plain decimal number: an optional sign, digits with an optional decimal
// point, an optional exponent.
bool ReadsAsNumber(const QString& text)
{
    static const QRegularExpression number(
        QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?$"));
    return number.match(text).hasMatch();
}

int SelectedRow(const QTableView* list)
{
    const QModelIndexList selected = list->selectionModel()->selectedRows();
    return selected.isEmpty() ? -1 : selected.first().row();
}

bool ControlKeyDown()
{
    return QGuiApplication::keyboardModifiers().testFlag(Qt::ControlModifier);
}

// The key as the letter itself, also while Control is held (when the text of
// the event is a control character).
QString KeyText(const QKeyEvent* event)
{
    const int key = event->key();
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return QString(QChar(key)).toLower();
    return event->text();
}

// The text a row shows and copies: the message without the line end and
// blanks at its end, which a command without an argument is logged with.
QString RowText(const QString& message)
{
    qsizetype end = message.size();
    while (end > 0) {
        const QChar last = message.at(end - 1);
        if (last != QLatin1Char(' ') && last != QLatin1Char('\t') && last != QLatin1Char('\r')
            && last != QLatin1Char('\n'))
            break;
        --end;
    }
    return end == message.size() ? message : message.left(end);
}

} // namespace

void winServer::Loggit(const QString& message)
{
    // The list belongs to the window's thread; a message from elsewhere, or one
    // that cannot be added, is dropped rather than taking its caller down.
    if (QThread::currentThread() != thread() || !mLog)
        return;
    try {
        mLog->AddRow(RowText(message), FirstCharacters(message, 3));
        if (!mLogRowsPending) {
            QTimer::singleShot(kLogRowsDelay, this, [this] { ShowPendingLogRows(); });
            mLogRowsPending = true;
        }
    } catch (...) {
    }
}

void winServer::ShowPendingLogRows()
{
    mLogRowsPending = false;
    if (mLog->InsertPendingRows() > 0)
        Listbox1()->scrollToBottom();
}

void winServer::LogHandler(FTP::Server*, const QByteArray& message)
{
    if (message.trimmed().isEmpty())
        return;
    // Clients that send names beyond ASCII send them as UTF-8.
    Loggit(QString::fromUtf8(message));
}

bool winServer::Listbox1_ConstructContextualMenu(QTableView*, QMenu* base, qint64, qint64)
{
    base->addAction(kCopy);
    base->addAction(kCopyAll);
    base->addAction(kClearLog);
    return true;
}

bool winServer::Listbox1_ContextualMenuItemSelected(QTableView* list, QAction* item)
{
    const QString caption = item->text();
    if (caption.compare(kCopy, Qt::CaseInsensitive) == 0)
        CopySelectedLogRow(list);
    else if (caption.compare(kCopyAll, Qt::CaseInsensitive) == 0)
        CopyWholeLog();
    else if (caption.compare(kClearLog, Qt::CaseInsensitive) == 0)
        mLog->RemoveAllRows();
    return true;
}

bool winServer::Listbox1_PaintCellBackground(QTableView*, QPainter* g, const QRect& cell, qint64 row, qint64)
{
    if (row > mLog->rowCount() - 1)
        return false;
    const QString tag = mLog->RowTag(int(row)).trimmed();
    g->fillRect(cell, ReadsAsNumber(tag) ? kReplyRowColour : kOtherRowColour);
    return false;
}

bool winServer::Listbox1_KeyDown(QTableView* list, const QString& key)
{
    if (key.compare(QLatin1String("c"), Qt::CaseInsensitive) == 0 && ControlKeyDown()
        && CopySelectedLogRow(list))
        return true;
    if (key.compare(QLatin1String("a"), Qt::CaseInsensitive) == 0 && ControlKeyDown()) {
        CopyWholeLog();
        return true;
    }
    return false;
}

bool winServer::CopySelectedLogRow(QTableView* list)
{
    const int row = SelectedRow(list);
    if (row < 0)
        return false;
    QGuiApplication::clipboard()->setText(mLog->CellText(row));
    return true;
}

void winServer::CopyWholeLog()
{
    // Every line logged so far, also those the list has not shown yet.
    ShowPendingLogRows();
    QString all;
    const QString lineEnd = NativeLineEnd();
    for (int row = 0; row < mLog->rowCount(); ++row)
        all += mLog->CellText(row) + lineEnd;
    QGuiApplication::clipboard()->setText(all);
}

bool winServer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == mListbox1 && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (Listbox1_KeyDown(mListbox1, KeyText(key)))
            return true;
        // The list would otherwise copy its current row even when no row is
        // selected; copying is the log's own business.
        if (key->matches(QKeySequence::Copy))
            return true;
    }
    return QMainWindow::eventFilter(watched, event);
}
