// The log list: rows and their tags, row colours, a burst of lines logged one
// event at a time, blank messages, messages from other threads, copying and
// clearing from the contextual menu and the keyboard.

#include "ConsoleFixture.h"

#include "LineEnd.h"
#include "LogListModel.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QImage>
#include <QTableView>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QThread>

namespace
{

// Each test starts with this text on the clipboard, so rows that expect it show that the action
// under test copied nothing at all.
const QString kUntouched = QStringLiteral("clipboard before");

// The model behind the log list; every row check reads through it rather than through the painted
// view.
QAbstractItemModel* Rows(const OpenWindow& open)
{
    return open->Listbox1()->model();
}

// The display text of column 0, which is what the row shows and what Copy and Copy All put on the
// clipboard.
QString RowText(const OpenWindow& open, int row)
{
    return Rows(open)->index(row, 0).data().toString();
}

// The value the model keeps under TagRole for the row, read from column 0 like the text.
QString RowTag(const OpenWindow& open, int row)
{
    return Rows(open)->index(row, 0).data(LogListModel::TagRole).toString();
}

// What the list paints at the right end of a row, away from its text.
QColor PaintedColour(const OpenWindow& open, int row)
{
    // Grabs the whole viewport and samples one pixel 3 pixels inside the cell's right edge,
    // halfway down. The row must be scrolled into view and unselected, or the pixel belongs to
    // another row or to the highlight.
    QTableView* list = open->Listbox1();
    const QRect cell = list->visualRect(list->model()->index(row, 0));
    return list->viewport()->grab().toImage().pixelColor(cell.right() - 3, cell.center().y());
}

// Allows 2 per channel and ignores alpha, so the blend of a translucent fill over white can round
// a little either way and still match.
bool SameColour(const QColor& a, const QColor& b)
{
    return qAbs(a.red() - b.red()) <= 2 && qAbs(a.green() - b.green()) <= 2 && qAbs(a.blue() - b.blue()) <= 2;
}

// The translucent fills over the list's white.
const QColor kBlue(153, 204, 255);
const QColor kGreen(153, 255, 178);

// Clears the selection and the current index first, so a row of -1 leaves nothing selected and
// nothing current. Otherwise only column 0 of the row is selected, and the current index stays
// empty.
void SelectRow(const OpenWindow& open, int row)
{
    QTableView* list = open->Listbox1();
    list->clearSelection();
    list->setCurrentIndex(QModelIndex());
    if (row >= 0)
        list->selectionModel()->select(list->model()->index(row, 0), QItemSelectionModel::ClearAndSelect);
}

// Opens the list's contextual menu as the operator would and chooses the item
// with the given caption; returns the captions that the menu offered.
QStringList ChooseFromContextualMenu(OpenWindow& open, const QString& caption)
{
    QStringList offered;
    // Stands in for the menu's exec. It records every caption in menu order and returns the action
    // whose caption matches exactly. It returns nullptr when none matches, so an empty caption
    // acts as closing the menu without a choice.
    open->ShowContextualMenu = [&](QMenu& menu, const QPoint&) -> QAction* {
        QAction* chosen = nullptr;
        for (QAction* item : menu.actions()) {
            offered << item->text();
            if (item->text() == caption)
                chosen = item;
        }
        return chosen;
    };
    QWidget* viewport = open->Listbox1()->viewport();
    // The event goes to the viewport at (5, 5) with its matching global point. sendEvent delivers
    // it before returning, so the hook has filled offered by the next line.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), viewport->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(viewport, &event);
    return offered;
}

// Every row, the last one included, ends in the native line end. An empty list gives an empty
// string, which differs from kUntouched and so shows that Copy All did write to the clipboard.
QString AllRows(const QStringList& rows)
{
    QString all;
    for (const QString& row : rows)
        all += row + NativeLineEnd();
    return all;
}

} // namespace

class TestLogView : public QObject
{
    Q_OBJECT

private slots:
    // Each test begins without a users file and with the known clipboard text, whatever the
    // previous test left behind.
    void init()
    {
        QFile::remove(TestUsersFile());
        QGuiApplication::clipboard()->setText(kUntouched);
    }

    // Per these rows, the shown text is the message without its trailing blanks, tabs and line
    // ends; leading blanks and inner line ends stay. The tag is the first three characters of the
    // message as it was given, before that trim, or fewer for a shorter message.
    void rowsAndTags_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("text"); // as the row shows it and copies it
        QTest::addColumn<QString>("tag");
        QTest::newRow("reply") << "220 Welcome to Tevrin!" << "220 Welcome to Tevrin!" << "220";
        QTest::newRow("command") << "USER anonymous" << "USER anonymous" << "USE";
        QTest::newRow("leading blank kept") << " 226 Transfer complete." << " 226 Transfer complete." << " 22";
        QTest::newRow("short") << "ab" << "ab" << "ab";
        QTest::newRow("command without argument") << "PWD\r\n " << "PWD" << "PWD";
        QTest::newRow("line end only") << "QUIT\r\n" << "QUIT" << "QUI";
        QTest::newRow("blanks and tabs at the end") << "RETR a b \t " << "RETR a b" << "RET";
        QTest::newRow("line end inside kept") << "a\r\nb" << "a\r\nb" << "a\r\n";
        QTest::newRow("characters, not code units") << QString::fromUtf8("\xF0\x9F\x98\x80" "ab c")
                                                   << QString::fromUtf8("\xF0\x9F\x98\x80" "ab c")
                                                   << QString::fromUtf8("\xF0\x9F\x98\x80" "ab");
        // Through Loggit a blank message still makes a row, with empty text and a tag of the
        // untrimmed blanks. LogHandler drops such a message instead, as
        // blankSessionMessagesAddNoRow checks.
        QTest::newRow("blank, straight to Loggit") << "   " << "" << "   ";
    }

    void rowsAndTags()
    {
        QFETCH(QString, message);
        QFETCH(QString, text);
        QFETCH(QString, tag);
        OpenWindow open;
        open->Loggit(QStringLiteral("first"));
        // Rows appear only after the window handles the logged lines, hence QTRY_COMPARE. The
        // message must land as its own second row, not joined to "first".
        open->Loggit(message);
        QTRY_COMPARE(Rows(open)->rowCount(), 2);
        QCOMPARE(RowText(open, 0), QStringLiteral("first"));
        QCOMPARE(RowText(open, 1), text);
        QCOMPARE(RowTag(open, 1), tag);

        // Control+C copies only the selected row's text, with no line end after it. Control+A
        // copies every row, each followed by the native line end.
        SelectRow(open, 1);
        QTest::keyClick(open->Listbox1(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
        QTest::keyClick(open->Listbox1(), Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), AllRows({QStringLiteral("first"), text}));
    }

    // Only the first line is shown before the key press; the other two are logged with no event
    // processing in between. Copy All must include them anyway, and afterwards all three end up as
    // rows in order.
    void copyAllTakesLinesNotShownYet()
    {
        OpenWindow open;
        open->Loggit(QStringLiteral("220 a"));
        QTRY_COMPARE(Rows(open)->rowCount(), 1);
        open->Loggit(QStringLiteral("PWD\r\n "));
        open->Loggit(QStringLiteral("257 \"/\" is current directory."));
        QTest::keyClick(open->Listbox1(), Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 AllRows({"220 a", "PWD", "257 \"/\" is current directory."}));
        QCOMPARE(LogRows(open), (QStringList{"220 a", "PWD", "257 \"/\" is current directory."}));
    }

    void burstOneEventPerLine()
    {
        // Lines as sessions log them, each in an event of its own: every one
        // arrives, in order, in its colour, and the list ends on the newest.
        OpenWindow open;
        QTableView* list = open->Listbox1();
        QScrollBar* bar = list->verticalScrollBar();
        // Even lines are commands, which get the tag "RET" and the green fill; odd lines are
        // replies, which get the tag "226" and the blue fill. processEvents after each Loggit
        // hands every line over in a turn of its own.
        const int lines = 2000;
        const auto line = [](int i) {
            return i % 2 ? QStringLiteral("226 Transfer complete %1.").arg(i) : QStringLiteral("RETR file%1.bin").arg(i);
        };
        for (int i = 0; i < lines; ++i) {
            open->Loggit(line(i));
            QCoreApplication::processEvents();
            // Halfway through, the test waits until the list can scroll and moves it to the top.
            // The later rows must still leave the bar at its maximum.
            if (i == lines / 2) {
                // The operator scrolls up to read; new rows bring the end back.
                QTRY_VERIFY(bar->maximum() > 0);
                bar->setValue(0);
            }
        }
        QTRY_COMPARE(Rows(open)->rowCount(), lines);
        for (int i = 0; i < lines; ++i) {
            QCOMPARE(RowText(open, i), line(i));
            QCOMPARE(RowTag(open, i), i % 2 ? QStringLiteral("226") : QStringLiteral("RET"));
        }
        QTRY_COMPARE(bar->value(), bar->maximum());
        // With the selection cleared, the last two rows must be inside the viewport. Row 1999 is
        // odd and so blue; row 1998 is even and so green.
        SelectRow(open, -1);
        for (const int row : {lines - 2, lines - 1}) {
            QVERIFY(list->viewport()->rect().contains(list->visualRect(Rows(open)->index(row, 0))));
            const QColor painted = PaintedColour(open, row);
            QVERIFY2(SameColour(painted, row % 2 ? kBlue : kGreen), qPrintable(painted.name()));
        }
    }

    void logKeepsItsBudget_data()
    {
        // A line as a session hands it over; %1 makes each one its own.
        QTest::addColumn<QByteArray>("line");
        // Short rows cost little each, so the budget has to drop many of them.
        QTest::newRow("short rows") << QByteArray("NOOP %1");
        // The cut row checks that rows longer than kLongestRow are shortened and given kCutMark,
        // and that the cost of the shortened form is what counts.
        QTest::newRow("longest command lines, cut")
            << QByteArray("NOOP %1 ").append(QByteArray(8180, 'x'));
        // Three bytes a character: decoded, such a line could hold room for
        // three times the characters it has.
        QByteArray euros = "NOOP %1 ";
        for (int i = 0; i < 2700; ++i)
            euros += "\xE2\x82\xAC";
        QTest::newRow("three-byte characters") << euros;
    }

    void logKeepsItsBudget()
    {
        QFETCH(QByteArray, line);
        OpenWindow open;
        // Replaces %1 with the line number, so every line differs and the kept rows can be matched
        // to the lines they came from.
        const auto lineNumber = [&](int i) { return QByteArray(line).replace("%1", QByteArray::number(i)); };
        // The text the list should show for line i is the line decoded from UTF-8, cut to
        // kLongestRow characters plus kCutMark when it is longer.
        const auto shownAs = [&](int i) {
            const QString text = QString::fromUtf8(lineNumber(i));
            return text.size() <= LogListModel::kLongestRow
                       ? text
                       : text.left(LogListModel::kLongestRow) + LogListModel::kCutMark;
        };
        // Half as many rows again as the budget holds, shown now and then on
        // the way, as sessions log them.
        QString text = shownAs(0);
        text.squeeze();
        const qint64 perRow = LogListModel::RowCost(text, text.left(3));
        // The division happens first and truncates. With a budget of 1000 and a row cost of 30,
        // for example, 1000 / 30 = 33, then 33 * 3 / 2 = 49 lines, so roughly a third of them
        // cannot fit.
        const int lines = int(LogListModel::kBudget / perRow * 3 / 2);
        for (int i = 0; i < lines; ++i) {
            // This is the path a session takes, with a null session and raw bytes. Events are
            // processed every 1000 lines, so rows are shown and trimmed along the way, not only at
            // the end.
            open->LogHandler(nullptr, lineNumber(i));
            if (i % 1000 == 0)
                QCoreApplication::processEvents();
        }
        const QString last = shownAs(lines - 1);
        // The last row showing the last line means every line has been handled.
        QTRY_COMPARE(RowText(open, Rows(open)->rowCount() - 1), last);

        // The newest rows, in order, within the budget.
        const int kept = Rows(open)->rowCount();
        // Older rows must have been dropped, but at least half of the logged lines must stay.
        QVERIFY2(kept < lines && kept >= lines / 2, qPrintable(QString::number(kept)));
        // A row's texts as the list hands them out share the memory the row
        // holds, room included.
        qint64 cost = 0;
        for (int row = 0; row < kept; ++row) {
            // The kept rows are the newest ones, in order: row r holds line lines - kept + r.
            const int i = lines - kept + row;
            QCOMPARE(RowText(open, row), shownAs(i));
            // The cost is summed from the texts as the model hands them out, so equality with
            // Cost() shows that the model's running total matches what the rows really hold.
            cost += LogListModel::RowCost(RowText(open, row), RowTag(open, row));
        }
        QVERIFY(cost <= LogListModel::kBudget);
        QCOMPARE(qobject_cast<LogListModel*>(Rows(open))->Cost(), cost);

        // Copy All copies what is kept; Clear Log empties it.
        ChooseFromContextualMenu(open, QStringLiteral("Copy All"));
        const QString all = QGuiApplication::clipboard()->text();
        // Exactly one line end per kept row, beginning with the oldest kept line and ending with
        // the newest.
        QCOMPARE(all.count(NativeLineEnd()), kept);
        QVERIFY(all.startsWith(shownAs(lines - kept) + NativeLineEnd()));
        QVERIFY(all.endsWith(last + NativeLineEnd()));
        ChooseFromContextualMenu(open, QStringLiteral("Clear Log"));
        QCOMPARE(Rows(open)->rowCount(), 0);
        // Clear Log also brings the model's running cost back to zero, not only the row count.
        QCOMPARE(qobject_cast<LogListModel*>(Rows(open))->Cost(), qint64(0));
    }

    // Per these rows, a line that starts with a reply code, even after a leading blank, is painted
    // blue. Commands, connection notices and listener errors are painted green.
    void rowColours_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QColor>("colour");
        const QColor blue = kBlue;
        const QColor green = kGreen;
        QTest::newRow("reply") << "220 Welcome to Tevrin!" << blue;
        QTest::newRow("command") << "USER bob" << green;
        QTest::newRow("blank, then a reply code") << " 226 Transfer complete." << blue;
        QTest::newRow("connection") << "Remote host connected from 127.0.0.1 on port 2121" << green;
        QTest::newRow("listener error") << "ServerSocket error: 105" << green;
    }

    void rowColours()
    {
        QFETCH(QString, message);
        QFETCH(QColor, colour);
        OpenWindow open;
        open->Loggit(message);
        QTRY_COMPARE(Rows(open)->rowCount(), 1);
        SelectRow(open, -1); // the highlight would paint over the fill
        const QColor painted = PaintedColour(open, 0);
        QVERIFY2(SameColour(painted, colour), qPrintable(painted.name()));
    }

    // There is only row 0, and the cell painter is asked about the row after it. It must return
    // false and leave the 20 by 20 white surface untouched at its centre.
    void noPaintBelowTheLastRow()
    {
        OpenWindow open;
        open->Loggit(QStringLiteral("220 ok"));
        QTRY_COMPARE(Rows(open)->rowCount(), 1);
        QImage surface(20, 20, QImage::Format_ARGB32);
        surface.fill(Qt::white);
        QPainter painter(&surface);
        QVERIFY(!open->Listbox1_PaintCellBackground(open->Listbox1(), &painter, surface.rect(), 1, 0));
        painter.end();
        QCOMPARE(surface.pixelColor(10, 10), QColor(Qt::white));
    }

    // Through LogHandler, empty or whitespace-only bytes add no row. Trailing blanks are trimmed
    // while leading ones stay, and the bytes are decoded as UTF-8.
    void blankSessionMessagesAddNoRow_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("empty") << QByteArray() << QStringList();
        QTest::newRow("blanks") << QByteArray("   ") << QStringList();
        QTest::newRow("line end") << QByteArray("\r\n") << QStringList();
        QTest::newRow("tab") << QByteArray("\t") << QStringList();
        QTest::newRow("text with blanks, leading kept") << QByteArray(" x ") << QStringList{" x"};
        QTest::newRow("UTF-8 name") << QByteArray("RETR gr\xC3\xBC\xC3\x9F.txt")
                                    << QStringList{QString::fromUtf8("RETR gr\xC3\xBC\xC3\x9F.txt")};
    }

    void blankSessionMessagesAddNoRow()
    {
        QFETCH(QByteArray, message);
        QFETCH(QStringList, rows);
        OpenWindow open;
        open->LogHandler(nullptr, message);
        open->Loggit(QStringLiteral("end")); // rows arrive in order: once this one is in, so is the message's
        QTRY_VERIFY(LogRows(open).contains(QStringLiteral("end")));
        // Comparing the whole list checks both that nothing extra came from the message and that
        // the order held.
        QCOMPARE(LogRows(open), rows + QStringList{"end"});
    }

    void messageFromAnotherThreadIsDropped()
    {
        OpenWindow open;
        // The other thread's Loggit must leave no row. wait(5000) keeps the test from hanging
        // should that thread block.
        std::unique_ptr<QThread> other(QThread::create([&] { open->Loggit(QStringLiteral("elsewhere")); }));
        other->start();
        QVERIFY(other->wait(5000));
        open->Loggit(QStringLiteral("here"));
        // Once the main thread's line has arrived, comparing the whole list shows that the other
        // thread's line was not added ahead of it.
        QTRY_VERIFY(LogRows(open).contains(QStringLiteral("here")));
        QCOMPARE(LogRows(open), QStringList{"here"});
    }

    // A selected value of -1 means no row is selected. An empty item matches no caption, so the
    // hook returns nullptr as a closed menu does. Copy with nothing to copy leaves kUntouched,
    // while Copy All of an empty list writes an empty string.
    void contextualMenu_data()
    {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<int>("selected");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<int>("rowsAfter");
        const QStringList two{QStringLiteral("a"), QStringLiteral("b")};
        QTest::newRow("Copy") << two << 1 << "Copy" << "b" << 2;
        QTest::newRow("Copy, nothing selected") << two << -1 << "Copy" << kUntouched << 2;
        QTest::newRow("Copy, empty list") << QStringList() << -1 << "Copy" << kUntouched << 0;
        QTest::newRow("Copy All") << two << -1 << "Copy All" << AllRows(two) << 2;
        QTest::newRow("Copy All, empty list") << QStringList() << -1 << "Copy All" << "" << 0;
        QTest::newRow("Clear Log") << two << 0 << "Clear Log" << kUntouched << 0;
        QTest::newRow("menu closed without a choice") << two << 0 << "" << kUntouched << 2;
    }

    void contextualMenu()
    {
        QFETCH(QStringList, rows);
        QFETCH(int, selected);
        QFETCH(QString, item);
        QFETCH(QString, clipboard);
        QFETCH(int, rowsAfter);
        OpenWindow open;
        for (const QString& row : rows)
            open->Loggit(row);
        QTRY_COMPARE(Rows(open)->rowCount(), int(rows.size()));
        SelectRow(open, selected);
        const QStringList offered = ChooseFromContextualMenu(open, item);
        // The menu offers the same three items in this order whether or not a row is selected and
        // whether or not the list is empty.
        QCOMPARE(offered, (QStringList{"Copy", "Copy All", "Clear Log"}));
        QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
        QCOMPARE(Rows(open)->rowCount(), rowsAfter);
    }

    void newRowsAfterClearStartAtTheTop()
    {
        OpenWindow open;
        open->Loggit(QStringLiteral("a"));
        QTRY_COMPARE(Rows(open)->rowCount(), 1);
        // The second line is logged but not handled yet, and Clear Log must drop it as well.
        open->Loggit(QStringLiteral("b")); // logged, not shown yet: cleared too
        ChooseFromContextualMenu(open, QStringLiteral("Clear Log"));
        QCOMPARE(Rows(open)->rowCount(), 0);
        open->Loggit(QStringLiteral("220 c"));
        QTRY_VERIFY(Rows(open)->rowCount() > 0);
        // After the clear, the new line is the only row, at the top, with its own tag.
        QCOMPARE(LogRows(open), QStringList{"220 c"});
        QCOMPARE(RowTag(open, 0), QStringLiteral("220"));
    }

    // Modifiers are kept as int in the table and turned back into flags when the key is sent.
    // Shift does not stop Control+C from copying, while C or A pressed alone copies nothing.
    void keys_data()
    {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<int>("selected");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("clipboard");
        const QStringList two{QStringLiteral("220 a"), QStringLiteral("USER b")};
        const int control = Qt::ControlModifier;
        QTest::newRow("Control+C") << two << 1 << int(Qt::Key_C) << control << "USER b";
        QTest::newRow("Control+Shift+C") << two << 0 << int(Qt::Key_C) << int(control | Qt::ShiftModifier) << "220 a";
        QTest::newRow("C alone") << two << 0 << int(Qt::Key_C) << 0 << kUntouched;
        QTest::newRow("Control+C, nothing selected") << two << -1 << int(Qt::Key_C) << control << kUntouched;
        QTest::newRow("Control+A") << two << 0 << int(Qt::Key_A) << control << AllRows(two);
        QTest::newRow("Control+A, empty list") << QStringList() << -1 << int(Qt::Key_A) << control << "";
        QTest::newRow("A alone") << two << 0 << int(Qt::Key_A) << 0 << kUntouched;
    }

    void keys()
    {
        QFETCH(QStringList, rows);
        QFETCH(int, selected);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, clipboard);
        OpenWindow open;
        for (const QString& row : rows)
            open->Loggit(row);
        QTRY_COMPARE(Rows(open)->rowCount(), int(rows.size()));
        SelectRow(open, selected);
        // The selection is recorded before the key press, so the check afterwards shows that the
        // key changed no selection.
        const QModelIndexList selectedBefore = open->Listbox1()->selectionModel()->selectedRows();
        QTest::keyClick(open->Listbox1(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
        // Control+A copies; it does not select.
        QCOMPARE(open->Listbox1()->selectionModel()->selectedRows(), selectedBefore);
    }
};

QTEST_MAIN(TestLogView)
#include "tst_logview.moc"
