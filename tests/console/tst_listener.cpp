// The listener: the interface list, the Listen button, the listener's errors,
// the sessions it asks for and their settings, the pool's limits, and closing
// while listening.

#include "ConsoleFixture.h"

#include "ftp/Server.h"
#include "platform/NetworkInterface.h"
#include "platform/ServerSocket.h"

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QTableView>
#include <QTcpSocket>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// What each client of a crowd heard first.
struct CrowdOutcome
{
    int greeted = 0;
    int turnedAway = 0;
    int closed = 0;
    int unanswered = 0;
};

// A crowd in a process of its own, so that its connections do not count
// against this process's limit: it connects all at once, reports what each
// client heard first, and keeps the connections until released. The child
// of a process with threads may only make system calls: no allocation here.
class Crowd
{
public:
    static constexpr int kMaximum = 450;

    bool Start(int count, quint16 port)
    {
        int result[2], release[2];
        if (::pipe2(result, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
            return false;
        mChild = ::fork();
        if (mChild < 0)
            return false;
        if (mChild == 0) {
            ::close(result[0]);
            ::close(release[1]);
            RunChild(count, port, result[1], release[0]);
        }
        ::close(result[1]);
        ::close(release[0]);
        mResult = result[0];
        mRelease = release[1];
        ::fcntl(mResult, F_SETFL, O_NONBLOCK);
        return true;
    }
    // True once the crowd has reported.
    bool Reported()
    {
        const ssize_t n = ::read(mResult, reinterpret_cast<char*>(&mOutcome) + mReceived,
                                 sizeof mOutcome - size_t(mReceived));
        if (n > 0)
            mReceived += int(n);
        return mReceived == int(sizeof mOutcome);
    }
    CrowdOutcome Outcome() const { return mOutcome; }
    ~Crowd()
    {
        if (mChild <= 0)
            return;
        ::close(mRelease);
        ::close(mResult);
        int status = 0;
        ::waitpid(mChild, &status, 0);
    }

private:
    [[noreturn]] static void RunChild(int count, quint16 port, int result, int release)
    {
        rlimit limit = {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        static pollfd clients[kMaximum];
        static char heard[kMaximum][4];
        static int heardCount[kMaximum];
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        CrowdOutcome outcome;
        for (int i = 0; i < count; ++i) {
            clients[i].fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            clients[i].events = POLLIN;
            ::connect(clients[i].fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        int open = count;
        // Longer than a wait in line, with room for a slow machine.
        for (int round = 0; open > 0 && round < 600; ++round) {
            if (::poll(clients, nfds_t(count), 100) <= 0)
                continue;
            for (int i = 0; i < count; ++i) {
                if (clients[i].fd < 0 || clients[i].revents == 0)
                    continue;
                const ssize_t n = ::recv(clients[i].fd, heard[i] + heardCount[i], size_t(4 - heardCount[i]), 0);
                if (n > 0)
                    heardCount[i] += int(n);
                if (n > 0 && heardCount[i] < 4)
                    continue;
                if (heardCount[i] >= 3 && heard[i][0] == '2' && heard[i][1] == '2' && heard[i][2] == '0')
                    ++outcome.greeted;
                else if (heardCount[i] >= 3 && heard[i][0] == '4' && heard[i][1] == '2' && heard[i][2] == '1')
                    ++outcome.turnedAway;
                else
                    ++outcome.closed;
                clients[i].fd = ~clients[i].fd; // poll skips it; the connection stays
                --open;
            }
        }
        outcome.unanswered = open;
        (void)!::write(result, &outcome, sizeof outcome);
        char byte;
        (void)!::read(release, &byte, 1);
        ::_exit(0);
    }

    pid_t mChild = -1;
    int mResult = -1;
    int mRelease = -1;
    CrowdOutcome mOutcome;
    int mReceived = 0;
};

// The process's soft limit on descriptors, set for a test and put back.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &mBefore);
        rlimit lowered = mBefore;
        lowered.rlim_cur = soft;
        mSet = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &mBefore); }
    bool IsSet() const { return mSet; }

private:
    rlimit mBefore = {};
    bool mSet = false;
};

int OpenDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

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

    // A crowd at the host's limit on descriptors takes neither the window
    // nor what it needs: its dialogs, a thread and the save of the accounts
    // still work while the crowd holds its connections, and every client is
    // greeted, turned away or closed, none left unanswered.
    void crowdAtTheDescriptorLimit_data()
    {
        QTest::addColumn<int>("limit");
        QTest::newRow("48") << 48;
        QTest::newRow("128") << 128;
        QTest::newRow("256") << 256;
    }

    void crowdAtTheDescriptorLimit()
    {
        QFETCH(int, limit);
        WriteBytes(TestUsersFile(), "bob\tpw\t/srv\n");
        OpenWindow open;
        const quint16 port = ListenOnFreeLoopbackPort(open);
        QVERIFY(port != 0);
        if (OpenDescriptors() + 8 > limit)
            QSKIP("this process holds too many descriptors for the limit already");
        DescriptorLimit lowered{rlim_t(limit)};
        if (!lowered.IsSet())
            QSKIP("the limit on descriptors cannot be lowered here");

        Crowd crowd;
        QVERIFY(crowd.Start(Crowd::kMaximum, port));
        QTRY_VERIFY_WITH_TIMEOUT(crowd.Reported(), 90000);
        const CrowdOutcome heard = crowd.Outcome();
        qInfo("greeted %d, turned away %d, closed %d", heard.greeted, heard.turnedAway, heard.closed);
        QCOMPARE(heard.unanswered, 0);
        QCOMPARE(heard.greeted + heard.turnedAway + heard.closed, Crowd::kMaximum);
        QVERIFY(heard.greeted <= open->FTPServer()->MaximumSocketsConnected());

        // What the window needs, while the crowd still holds its sessions.
        bool ran = false;
        QThread* thread = QThread::create([&ran] { ran = true; });
        thread->start();
        QVERIFY(thread->wait(10000));
        delete thread;
        QVERIFY(ran);
        QFileDialog dialog(open.window.get(), QStringLiteral("Root"), QDir::tempPath());
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.show();
        QTest::qWait(200);
        dialog.reject();
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Users"), QStringLiteral("Users"), QMessageBox::Ok,
                        open.window.get());
        box.show();
        QTest::qWait(50);
        box.accept();
        WriteBytes(TestUsersFile(), "");
        QVERIFY(open->close());
        QCOMPARE(QString::fromUtf8(ReadBytes(TestUsersFile())).trimmed(), QStringLiteral("bob\tpw\t/srv"));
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
