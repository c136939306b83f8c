// The main window: its controls, how they follow a resize, its size limits,
// its Tab order, and the user file it loads when it opens and saves when it
// closes.

#include "ConsoleFixture.h"

#include "LineEnd.h"
#include "platform/NetworkInterface.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QMenuBar>
#include <QPushButton>
#include <QTreeWidget>

namespace
{

// Searches only the central widget's direct children, so a same-named widget nested deeper, such
// as one inside a list's viewport, is never matched; a missing name gives null, which controls()
// checks before using the control.
QWidget* Control(winServer* window, const QString& name)
{
    return window->centralWidget()->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly);
}

// What a control shows: a field's or button's text, a label's text, a list's
// headings joined by TAB, a combo box's current text.
QString ShownText(QWidget* control)
{
    // Each cast is tried in turn and the first match wins; a kind not listed here, such as the
    // log's table view, gives an empty string, which is what the Listbox1 row expects.
    if (auto* field = qobject_cast<QLineEdit*>(control))
        return field->text();
    if (auto* button = qobject_cast<QAbstractButton*>(control))
        return button->text();
    if (auto* label = qobject_cast<QLabel*>(control))
        return label->text();
    if (auto* combo = qobject_cast<QComboBox*>(control))
        return combo->currentText();
    // Headings come from the header item, one per column, so a three-column tree yields
    // "Username\tPassword\tRoot", and a tree with no columns yields an empty string.
    if (auto* tree = qobject_cast<QTreeWidget*>(control)) {
        QStringList headings;
        for (int column = 0; column < tree->columnCount(); ++column)
            headings << tree->headerItem()->text(column);
        return headings.join(QLatin1Char('\t'));
    }
    return QString();
}

// The interface list opens on the machine's first interface with an address.
QString FirstAddress()
{
    for (const NetworkInterface& iface : NetworkInterface::Interfaces()) {
        if (iface.IPAddress() != QLatin1String("0.0.0.0"))
            return iface.IPAddress();
    }
    return QString();
}

// Resizes the window so that its content area gets the given size.
void ResizeContent(winServer* window, const QSize& size)
{
    // The window's size minus the content's size is the room the window keeps around its central
    // widget; for example, a window of 816x567 around 816x546 content differs by 0x21, so asking
    // for 1000x700 resizes the window to 1000x721.
    window->resize(size + (window->size() - window->centralWidget()->size()));
    // Polls because the layout follows the resize through events, not at once.
    QTRY_COMPARE(window->centralWidget()->size(), size);
}

// A control's place against its designed one. A right-aligned label may take
// the room to its left, up to the window's edge, so that its text fits.
void CompareGeometry(QWidget* control, const QRect& designed)
{
    QRect expected = designed;
    // Only labels get this allowance, and only while their left edge is not negative; setLeft
    // keeps the right edge, so a designed 9..68 label found at 5 is expected as 5..68, 64 wide.
    if (qobject_cast<QLabel*>(control) && control->geometry().left() >= 0)
        expected.setLeft(std::min(designed.left(), control->geometry().left()));
    // Any other control, or a label pushed past the window's left edge, must match the designed
    // rectangle exactly.
    QCOMPARE(control->geometry(), expected);
}

} // namespace

// Each test opens its own OpenWindow, so widget state never carries over; the users file is the
// one thing tests share, and init() clears it.
class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Runs before every test function, so a users file saved when one window closes never
        // seeds the next window.
        QFile::remove(TestUsersFile());
    }

    void startsAsDesigned()
    {
        OpenWindow open;
        QCOMPARE(open->windowTitle(), QStringLiteral("Orvane FTP Server"));
        // 816x546 is the base size that resize_data's expected rectangles are shifted from.
        QCOMPARE(open->centralWidget()->size(), QSize(816, 546));
        QCOMPARE(open->Listbox1()->model()->rowCount(), 0);
        QCOMPARE(open->Users()->topLevelItemCount(), 0);
        QVERIFY(!open->AllowAnon()->isChecked());
        QVERIFY(!open->InactiveKick()->isChecked());
        QCOMPARE(open->PushButton3()->text(), QStringLiteral("Listen"));
        QVERIFY(open->Label1()->alignment() & Qt::AlignRight);
    }

    void controls_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("pixelSize"); // 0: the application's default font
        QTest::addColumn<bool>("bold");
        // Compared with the TabFocus bit of the focus policy; only the two lists are expected to
        // take Tab.
        QTest::addColumn<bool>("tabStop");

        QTest::newRow("Listbox1") << "QTableView" << QRect(0, 0, 816, 403) << "" << 0 << false << true;
        QTest::newRow("Port") << "QLineEdit" << QRect(201, 466, 48, 22) << "2121" << 12 << true << false;
        QTest::newRow("AllowAnon") << "QCheckBox" << QRect(19, 497, 157, 20) << "Allow Anonymous" << 0 << true << false;
        QTest::newRow("Label1") << "QLabel" << QRect(9, 468, 60, 20) << "Listen On:" << 12 << true << false;
        QTest::newRow("Users") << "QTreeWidget" << QRect(257, 432, 548, 108) << "Username\tPassword\tRoot" << 0
                               << false << true;
        QTest::newRow("PushButton1") << "QPushButton" << QRect(629, 407, 80, 22) << "Add User" << 0 << true << false;
        QTest::newRow("PushButton2") << "QPushButton" << QRect(712, 407, 95, 22) << "Remove User" << 12 << true
                                     << false;
        QTest::newRow("PushButton3") << "QPushButton" << QRect(21, 423, 125, 22) << "Listen" << 12 << true << false;
        // Computed on the machine running the test, so this row follows whatever interfaces it
        // has.
        QTest::newRow("nic") << "QComboBox" << QRect(71, 466, 126, 20) << FirstAddress() << 12 << true << false;
        QTest::newRow("InactiveKick") << "QCheckBox" << QRect(19, 516, 157, 20) << "Inactivity timeout" << 0
                                      << true << false;
    }

    void controls()
    {
        QFETCH(QString, kind);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        QFETCH(int, pixelSize);
        QFETCH(bool, bold);
        QFETCH(bool, tabStop);

        OpenWindow open;
        // The data tag doubles as the object name, so each row name must equal a control's
        // objectName exactly.
        QWidget* control = Control(open.window.get(), QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(control);
        QCOMPARE(QString::fromLatin1(control->metaObject()->className()), kind);
        CompareGeometry(control, geometry);
        // A failing QCOMPARE returns only from CompareGeometry, so the failure is checked here to
        // stop the row before further checks pile up.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(ShownText(control), text);
        // pixelSize 0 means the control keeps the application's font, compared in points, because
        // a font sized in points reports a pixelSize of -1.
        if (pixelSize)
            QCOMPARE(control->font().pixelSize(), pixelSize);
        else
            QCOMPARE(control->font().pointSizeF(), QApplication::font().pointSizeF());
        QCOMPARE(control->font().bold(), bold);
        QCOMPARE(bool(control->focusPolicy() & Qt::TabFocus), tabStop);
        QVERIFY(control->isVisible());
        QVERIFY(control->isEnabled());
    }

    void resize_data()
    {
        QTest::addColumn<QRect>("geometry");
        // From 816 x 546 to 1000 x 700: 184 wider, 154 taller.
        QTest::newRow("Listbox1") << QRect(0, 0, 1000, 557);
        // Controls pinned to the bottom keep their size and move down by 154, so Port goes from y
        // 466 to 620.
        QTest::newRow("Port") << QRect(201, 620, 48, 22);
        QTest::newRow("AllowAnon") << QRect(19, 651, 157, 20);
        QTest::newRow("Label1") << QRect(9, 622, 60, 20);
        // The users list keeps its left edge and widens by 184, from 548 to 732.
        QTest::newRow("Users") << QRect(257, 586, 732, 108);
        // The user buttons follow the bottom-right corner: 629 + 184 = 813, 712 + 184 = 896, and
        // 407 + 154 = 561.
        QTest::newRow("PushButton1") << QRect(813, 561, 80, 22);
        QTest::newRow("PushButton2") << QRect(896, 561, 95, 22);
        QTest::newRow("PushButton3") << QRect(21, 577, 125, 22);
        QTest::newRow("nic") << QRect(71, 620, 126, 20);
        QTest::newRow("InactiveKick") << QRect(19, 670, 157, 20);
    }

    void resize()
    {
        QFETCH(QRect, geometry);
        OpenWindow open;
        ResizeContent(open.window.get(), QSize(1000, 700));
        CompareGeometry(Control(open.window.get(), QString::fromLatin1(QTest::currentDataTag())), geometry);
    }

    void sizeLimits_data()
    {
        QTest::addColumn<QSize>("asked");
        QTest::addColumn<QSize>("content");
        // A request below the minimum gives a 64x64 content area, and one above the maximum is cut
        // to 32000x32000.
        QTest::newRow("too small") << QSize(10, 10) << QSize(64, 64);
        QTest::newRow("too large") << QSize(40000, 40000) << QSize(32000, 32000);
    }

    void sizeLimits()
    {
        QFETCH(QSize, asked);
        QFETCH(QSize, content);
        OpenWindow open;
        // Resizes the whole window, not the content; QTRY_COMPARE waits for the clamped size to
        // settle.
        open->resize(asked);
        QTRY_COMPARE(open->centralWidget()->size(), content);
    }

    void labelShowsItsWholeText()
    {
        OpenWindow open;
        QLabel* label = open->Label1();
        // horizontalAdvance measures the text in the label's own font, and contentsRect leaves out
        // margins, so the check fails only when the text would be clipped.
        const int needed = QFontMetrics(label->font()).horizontalAdvance(label->text());
        QVERIFY2(needed <= label->contentsRect().width(),
                 qPrintable(QStringLiteral("%1 wide in %2").arg(needed).arg(label->contentsRect().width())));
        // Still in front of the interface list, not under it.
        QVERIFY(label->geometry().right() < open->nic()->geometry().left());
    }

    void tabMovesOnlyBetweenTheLists()
    {
        // With rows in both lists: a list with rows must not keep Tab for
        // moving between them.
        OpenWindow open;
        SetUserRows(open.window.get(), {{"bob", "pw", "/srv/bob"}, {"ann", "pw", "/srv/ann"}});
        // Three log lines give the log list rows, so both lists hold rows when Tab is pressed.
        for (const char* line : {"220 Welcome to Tevrin!", "USER bob", "331 Password required."})
            open->Loggit(QString::fromLatin1(line));
        QTRY_COMPARE(open->Listbox1()->model()->rowCount(), 3);
        open->Listbox1()->setCurrentIndex(open->Listbox1()->model()->index(0, 0));
        // Focus moves by key clicks only in an active window, so activation is awaited before
        // focus is set.
        open->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(open.window.get()));
        open->Users()->setFocus();
        QTRY_VERIFY(open->Users()->hasFocus());
        // Starting on Users, three Tabs must land on log, users, log: focus cycles between the two
        // lists and skips every control that controls_data marks as no tab stop.
        for (QWidget* next : {static_cast<QWidget*>(open->Listbox1()), static_cast<QWidget*>(open->Users()),
                              static_cast<QWidget*>(open->Listbox1())}) {
            // Tab goes to whichever widget has focus, so a list that kept Tab for itself would
            // leave focus in place and the compare would time out.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QTRY_COMPARE(QApplication::focusWidget(), next);
        }
    }

    void opensWithTheUsersOfTheFile()
    {
        // One user per line, with name, password and root split by TAB; rows keep the file's
        // order.
        WriteBytes(TestUsersFile(), "bob\tsecret\t/srv/bob\nann\tpw\t/srv/ann\n");
        OpenWindow open;
        QTreeWidget* users = open->Users();
        QCOMPARE(users->topLevelItemCount(), 2);
        QCOMPARE(users->topLevelItem(0)->text(0), QStringLiteral("bob"));
        QCOMPARE(users->topLevelItem(1)->text(2), QStringLiteral("/srv/ann"));
    }

    void closingSavesTheUsers()
    {
        WriteBytes(TestUsersFile(), "bob\tsecret\t/srv/bob\n");
        OpenWindow open;
        TypeIntoNewUser(open.window.get(), 0, QStringLiteral("ann")); // kept, though never committed
        QVERIFY(open->close());
        // Every row, the last included, ends with the platform's line end; the typed row keeps
        // default texts in its other columns.
        const QString eol = NativeLineEnd();
        QCOMPARE(QString::fromUtf8(ReadBytes(TestUsersFile())),
                 "bob\tsecret\t/srv/bob" + eol + "ann\tPut Codename\tSet Root" + eol);
        QVERIFY(open.messages.isEmpty());
    }

    void screenshot()
    {
        // A picture of the window for anyone to look at, in the build folder,
        // once it shows the log it was given.
        WriteBytes(TestUsersFile(), "bob\tsecret\t/srv/bob\n");
        OpenWindow open;
        for (const char* line : {"Remote host connected from 127.0.0.1 on port 2121", "220 Welcome to Tevrin!",
                                 "USER bob", "331 User name okay, need password.", "PASS secret",
                                 "230 User logged in, proceed."})
            open->Loggit(QString::fromLatin1(line));
        QTRY_COMPARE(open->Listbox1()->model()->rowCount(), 6);
        // grab() renders into a pixmap in device pixels, so the picture's size is the window's
        // size times its pixel ratio.
        const QImage picture = open->grab().toImage();
        QCOMPARE(picture.size(), open->size() * picture.devicePixelRatio());
        // The log's rows are painted in the picture: its area is not one flat colour.
        const QRect logArea(open->Listbox1()->viewport()->mapTo(open.window.get(), QPoint(0, 0)),
                            open->Listbox1()->viewport()->size());
        const QImage log = picture.copy(logArea);
        const QRgb first = log.pixel(0, 0);
        bool painted = false;
        // Stops at the first pixel that differs from the top-left one; a viewport painted in one
        // flat colour leaves painted false.
        for (int y = 0; y < log.height() && !painted; ++y)
            for (int x = 0; x < log.width() && !painted; ++x)
                painted = log.pixel(x, y) != first;
        QVERIFY(painted);
        // The .png suffix selects the format, and the file is written beside the test executable.
        const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/winServer.png");
        QVERIFY(picture.save(path));
    }
};

// QTEST_MAIN creates the QApplication that widgets need and runs each private slot in declaration
// order.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
