// The listener: the interface list, the Listen button, the listener's errors,
// the sessions it asks for and their settings, the pool's limits, and closing
// while listening.

#include "ConsoleFixture.h"

#include "ftp/Server.h"
#include "platform/NetworkInterface.h"
#include "platform/ServerSocket.h"

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QTableView>
#include <QTcpSocket>

namespace
{

QList<FTP::Server*> Sessions(const OpenWindow& open)
{
    return open->FTPServer()->findChildren<FTP::Server*>(QString(), Qt::FindDirectChildrenOnly);
}

// Clients connected to the loopback port; each collects what it receives.
struct Clients
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;

    void Connect(int count, quint16 port)
    {
        for (int i = 0; i < count; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost(QHostAddress::LocalHost, port);
        }
    }
    int Greeted() const
    {
        int greeted = 0;
        for (const auto& socket : sockets)
            greeted += socket->peek(64).startsWith("220 Welcome to Tevrin!\r\n") ? 1 : 0;
        return greeted;
    }
};

} // namespace

class TestListener : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QFile::remove(TestUsersFile());
    }

    void interfaceList()
    {
        OpenWindow open;
        QList<NetworkInterface> expected;
        for (const NetworkInterface& iface : NetworkInterface::Interfaces()) {
            if (iface.IPAddress() != QLatin1String("0.0.0.0"))
                expected << iface;
        }
        QComboBox* box = open->nic();
        QCOMPARE(box->count(), expected.size());
        for (int row = 0; row < box->count(); ++row) {
            QCOMPARE(box->itemText(row), expected.at(row).IPAddress());
            QCOMPARE(box->itemData(row).value<NetworkInterface>(), expected.at(row));
        }
        QCOMPARE(box->currentIndex(), expected.isEmpty() ? -1 : 0);
    }

    void listenAndStop()
    {
        OpenWindow open;
        const quint16 port = ListenOnFreeLoopbackPort(open);
        QVERIFY(open->FTPServer()->IsListening());
        QCOMPARE(open->FTPServer()->ListeningPort(), qint64(port));
        QCOMPARE(open->FTPServer()->GetNetworkInterface().IPAddress(), QStringLiteral("127.0.0.1"));
        QCOMPARE(open->PushButton3()->text(), QStringLiteral("Listening..."));

        Clients clients;
        clients.Connect(1, port);
        QTRY_COMPARE(clients.Greeted(), 1);
        // The session's lines reach the log.
        QTRY_VERIFY(LogRows(open).contains(QStringLiteral("220 Welcome to Tevrin!")));
        QVERIFY(LogRows(open).first().startsWith(QStringLiteral("Remote host connected from 127.0.0.1 on port ")));

        QTest::mouseClick(open->PushButton3(), Qt::LeftButton);
        QVERIFY(!open->FTPServer()->IsListening());
        QCOMPARE(open->PushButton3()->text(), QStringLiteral("Listen"));
        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!late.waitForConnected(2000) || !late.waitForReadyRead(500));
    }

    void portInUse()
    {
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress::LocalHost));
        OpenWindow open;
        for (int press = 1; press <= 2; ++press) {
            // A failed listen shows "Listen", also once its error is logged;
            // the next press listens again.
            ListenOnLoopback(open, taken.serverPort());
            QCOMPARE(open->PushButton3()->text(), QStringLiteral("Listen"));
            QTRY_COMPARE(LogRows(open).size(), press);
            QCOMPARE(LogRows(open).last(), QStringLiteral("ServerSocket error: 105"));
            QVERIFY(!open->FTPServer()->IsListening());
            QCOMPARE(open->PushButton3()->text(), QStringLiteral("Listen"));
            QVERIFY(open->nic()->isEnabled() && open->Port()->isEnabled());
        }
        taken.close();
        QTest::mouseClick(open->PushButton3(), Qt::LeftButton);
        QVERIFY(open->FTPServer()->IsListening());
        QCOMPARE(open->PushButton3()->text(), QStringLiteral("Listening..."));
    }

    void portThatIsNoPort_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("wrapsTo"); // the port a 16-bit conversion would make of it; 0: any free port
        QTest::newRow("abc") << "abc" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("0") << "0" << 0;
        QTest::newRow("70000") << "70000" << 70000 - 65536;
        QTest::newRow("2121abc") << "2121abc" << 0;
        QTest::newRow("-2121") << "-2121" << 65536 - 2121;
        QTest::newRow("+2121") << "+2121" << 0;
        QTest::newRow("65536") << "65536" << 0;
        QTest::newRow("-1") << "-1" << 65535;
        QTest::newRow("3.4e4") << "3.4e4" << 0;
        QTest::newRow("beyond 64 bits") << "99999999999999999999" << 0;
    }

    void portThatIsNoPort()
    {
        QFETCH(QString, text);
        QFETCH(int, wrapsTo);
        OpenWindow open;
        const int loopback = open->nic()->findText(QStringLiteral("127.0.0.1"));
        QVERIFY(loopback >= 0);
        open->nic()->setCurrentIndex(loopback);
        for (int press = 1; press <= 2; ++press) {
            // As after a listen that failed: nothing listens, the caption
            // says so, and the next press tries again.
            open->Port()->setText(text);
            QTest::mouseClick(open->PushButton3(), Qt::LeftButton);
            QCOMPARE(open->PushButton3()->text(), QStringLiteral("Listen"));
            QVERIFY(!open->FTPServer()->IsListening());
            QTRY_COMPARE(LogRows(open).size(), press);
            // A row shows without its trailing blanks.
            QCOMPARE(LogRows(open).last(), QString("Port is not a whole number from 1 to 65535: " + text).trimmed());
        }
        QVERIFY(Sessions(open).isEmpty());
        if (wrapsTo) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, quint16(wrapsTo));
            QVERIFY(!probe.waitForConnected(1000));
        }

        // A port is still taken as a port, blanks around it allowed.
        const quint16 port = FreePort();
        open->Port()->setText(" 0" + QString::number(port) + " ");
        QTest::mouseClick(open->PushButton3(), Qt::LeftButton);
        QVERIFY(open->FTPServer()->IsListening());
        QCOMPARE(open->FTPServer()->ListeningPort(), qint64(port));
    }

    void sessionSettings()
    {
        OpenWindow open;
        const quint16 port = ListenOnFreeLoopbackPort(open);
        const QList<FTP::Server*> pool = Sessions(open);
        QVERIFY(pool.size() >= 10);
        for (FTP::Server* session : pool) {
            QCOMPARE(session->Banner, QByteArray("Welcome to Tevrin!"));
            QVERIFY(session->AllowWrite);
            QCOMPARE(session->GetNetworkInterface().IPAddress(), QStringLiteral("127.0.0.1"));
        }

        // The "Inactivity timeout" box, changed while listening, reaches the
        // very next client, though sessions made before wait in the pool.
        Clients clients;
        QList<FTP::Server*> served;
        for (const bool ticked : {true, false, true}) {
            open->InactiveKick()->setChecked(ticked);
            clients.Connect(1, port);
            QTRY_COMPARE(clients.Greeted(), int(clients.sockets.size()));
            FTP::Server* serving = nullptr;
            for (FTP::Server* session : Sessions(open)) {
                if (session->IsConnected() && !served.contains(session))
                    serving = session;
            }
            QVERIFY(serving);
            served << serving;
            QVERIFY(pool.contains(serving));
            QCOMPARE(serving->TimeOutPeriod(), ticked ? qint64(60000) : qint64(0));
        }
        // Those still waiting have no timer running.
        for (FTP::Server* session : Sessions(open)) {
            if (!session->IsConnected())
                QCOMPARE(session->TimeOutPeriod(), qint64(0));
        }
    }

    void controlsShowWhatIsServed()
    {
        OpenWindow open;
        QComboBox* box = open->nic();
        const int loopback = box->findText(QStringLiteral("127.0.0.1"));
        QVERIFY(loopback >= 0);
        box->setCurrentIndex(loopback);
        // The interface box takes no typed text.
        QTest::keyClicks(box->lineEdit(), QStringLiteral("0.0.0.0"));
        QCOMPARE(box->currentText(), QStringLiteral("127.0.0.1"));

        const quint16 port = ListenOnFreeLoopbackPort(open);
        QVERIFY(port != 0);
        // While listening, neither control can be changed by the operator.
        QVERIFY(!box->isEnabled());
        QVERIFY(!open->Port()->isEnabled());
        QTest::keyClicks(open->Port(), QStringLiteral("9"));
        QTest::keyClick(box, Qt::Key_Down);
        QCOMPARE(open->Port()->text(), QString::number(port));
        QCOMPARE(box->currentText(), QStringLiteral("127.0.0.1"));
        QCOMPARE(open->FTPServer()->ListeningPort(), qint64(port));

        QTest::mouseClick(open->PushButton3(), Qt::LeftButton);
        QCOMPARE(open->PushButton3()->text(), QStringLiteral("Listen"));
        QVERIFY(box->isEnabled() && open->Port()->isEnabled());
    }

    void poolLimits()
    {
        OpenWindow open;
        const quint16 port = ListenOnFreeLoopbackPort(open);
        Clients clients;
        clients.Connect(26, port);
        QTRY_COMPARE(clients.Greeted(), 25);
        QTest::qWait(300);
        QCOMPARE(clients.Greeted(), 25);
        QCOMPARE(open->FTPServer()->ConnectedCount(), 25);
        QVERIFY(open->FTPServer()->AvailableCount() >= 10);

        // One leaves (and keeps what it was sent); the waiting client gets its session.
        for (auto& socket : clients.sockets) {
            if (socket->bytesAvailable()) {
                socket->disconnectFromHost();
                break;
            }
        }
        QTRY_COMPARE(clients.Greeted(), 25 + 1);
        QCOMPARE(open->FTPServer()->ConnectedCount(), 25);
    }

    void closingWhileListening()
    {
        WriteBytes(TestUsersFile(), "bob\tpw\t/srv\n");
        OpenWindow open;
        QVERIFY(ListenOnFreeLoopbackPort(open) != 0);
        QVERIFY(open->FTPServer()->IsListening());
        QVERIFY(open->close());
        QVERIFY(!open->FTPServer()->IsListening());
        QCOMPARE(QString::fromUtf8(ReadBytes(TestUsersFile())).trimmed(), QStringLiteral("bob\tpw\t/srv"));
    }
};

QTEST_MAIN(TestListener)
#include "tst_listener.moc"
