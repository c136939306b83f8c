// A small host for tests and benchmarks: serves one folder on 127.0.0.1
// through the real listening pool, with one account, and prints every log
// line on stdout. Not part of the product.
//
//   orvane_testhost <port|0> <user> <password> <root> [timeout-ms [login-limit-ms]]
//
// It prints "PORT <n>" once it listens (useful with port 0).
#include "ftp/Module.h"
#include "ftp/Server.h"
#include "platform/DescriptorBudget.h"
#include "platform/FileSizeLimit.h"
#include "platform/ServerSocket.h"

#include <QCoreApplication>
#include <QDir>
#include <QTextStream>
#include <cstdio>

int main(int argc, char **argv)
{
    IgnoreFileSizeLimitSignal();
    RaiseDescriptorLimit();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The program name plus four required arguments makes five; fewer prints usage and exits with
    // 2.
    if (args.size() < 5) {
        std::fprintf(stderr, "usage: orvane_testhost <port|0> <user> <password> <root> [timeout-ms [login-limit-ms]]\n");
        return 2;
    }
    // toLongLong yields 0 for text that is not a number, so a malformed port reads as port 0.
    const qint64 port = args.at(1).toLongLong();
    const QByteArray user = args.at(2).toUtf8();
    const QByteArray password = args.at(3).toUtf8();
    // A relative root is resolved once, against the working directory at startup.
    const QFileInfo root(QDir(args.at(4)).absolutePath());
    const qint64 timeout = args.size() > 5 ? args.at(5).toLongLong() : 0;
    // LoginTimeLimit is set only when a sixth argument exists, so otherwise each session keeps its
    // own default.
    const bool loginLimitGiven = args.size() > 6;
    const qint64 loginLimit = loginLimitGiven ? args.at(6).toLongLong() : 0;

    QTextStream out(stdout);
    ServerSocket listener;
    listener.SetNetworkInterface(NetworkInterface(QStringLiteral("lo"), QStringLiteral("127.0.0.1")));
    listener.SetPort(port);
    listener.SetBusyReply(FTP::BusyReply());
    // The listener calls this for each new connection; the by-reference captures stay valid
    // because app.exec() runs inside main.
    listener.AddSocket = [&](ServerSocket *owner) -> TcpSocket * {
        auto *session = new FTP::Server;
        session->Banner = FTP::Server::kDefaultBanner;
        session->AllowWrite = true;
        session->SetTimeOutPeriod(timeout);
        if (loginLimitGiven)
            session->LoginTimeLimit = loginLimit;
        session->SetNetworkInterface(owner->GetNetworkInterface());
        // Flushing after every line lets a process reading stdout see each log line at once.
        session->FTPLog = [&out](FTP::Connection *, const QByteArray &line) {
            out << QString::fromUtf8(line) << '\n';
            out.flush();
        };
        // The user name matches case-insensitively and the password exactly; the root is set only
        // after a match.
        session->UserLogon = [user, password, root](FTP::Server *s, const QByteArray &u, const QByteArray &p) {
            if (u.compare(user, Qt::CaseInsensitive) != 0 || p != password)
                return false;
            s->SetRootDirectory(root);
            return true;
        };
        return session;
    };
    // Any listener error stops the event loop, so main returns 1.
    listener.Error = [&](ServerSocket *, qint64 code) {
        out << "ServerSocket error: " << code << '\n';
        out.flush();
        app.exit(1);
    };
    listener.Listen();
    // PORT is printed only when Listen succeeded.
    if (listener.IsListening()) {
        out << "PORT " << listener.ListeningPort() << '\n';
        out.flush();
    }
    return app.exec();
}
