#pragma once

// A session whose protected state and operations a test may reach, for the
// checks that the wire alone cannot show (the data connection's state, what
// an upload collected, the reply writer called directly).

#include "common/SessionFixture.h"
#include "ftp/Server.h"

#include <QTemporaryDir>
#include <functional>

class ProbeSession : public FTP::Server
{
public:
    using FTP::Connection::DataPeerEnded;
    using FTP::Connection::DataSocket;
    using FTP::Connection::GetData;
    using FTP::Connection::IsDataConnected;
    using FTP::Connection::LoginOK;
    using FTP::Connection::TransferInProgress;
    using FTP::Connection::TransferMode;
    using FTP::Server::DoResponse;
    using TcpSocket::SetLastErrorCode;

    // Leaves the peer's close of the control connection unhandled, as a
    // connection without a Disconnected handler would.
    bool ignoreDisconnected = false;

    // Puts a stand-in data command aside as a data verb does while its data
    // connection is still being made. The stand-in answers 150 with its
    // argument once it runs on a connected data connection, 503 otherwise.
    bool WaitWithStandIn(const QByteArray &argument)
    {
        return WaitForDataConnection(static_cast<VerbHandler>(&ProbeSession::StandIn), "XDAT", argument);
    }

    // Runs after each piece the session writes on the control connection.
    std::function<void(ProbeSession *, const QByteArray &)> afterWrite;
    // The client is gone, as a write that fails on a reset connection finds.
    void LoseClient() { FTP::Server::Event_Disconnected(); }

protected:
    void Write(const QByteArray &data) override
    {
        FTP::Server::Write(data);
        if (afterWrite)
            afterWrite(this, data);
    }

    void Event_Disconnected() override
    {
        if (!ignoreDisconnected)
            FTP::Server::Event_Disconnected();
    }

private:
    void StandIn(const QByteArray &, const QByteArray &argument)
    {
        DoResponse(IsDataConnected() ? 150 : 503, argument);
    }
};

// One client on a real listening pool of probe sessions, with one account
// (bob / secret) rooted in a scratch folder.
struct ProbeFixture
{
    ProbeFixture()
    {
        host.create = [] { return new ProbeSession; };
        host.configure = [this](FTP::Server *session) {
            if (configure)
                configure(static_cast<ProbeSession *>(session));
        };
        host.AddAccount("bob", "secret", root.path());
    }

    // Listens and connects the client; with readGreeting, also reads the 220.
    bool Open(bool readGreeting = true)
    {
        const quint16 port = host.Start();
        if (!port || !client.Connect(port))
            return false;
        return !readGreeting || client.Greeting().startsWith("220 ");
    }
    bool OpenLoggedIn() { return Open() && client.Login("bob", "secret"); }
    // The session serving the client.
    ProbeSession *Session() const { return static_cast<ProbeSession *>(host.ConnectedSession()); }

    QTemporaryDir root;
    TestListener host;
    ControlClient client;
    // Runs on every new session before it joins the pool.
    std::function<void(ProbeSession *)> configure;
};
