// The listener: the interface list, the Listen button, the listener's errors
// and the sessions it asks for.

#include "winServer.h"

#include "ftp/Server.h"
#include "platform/ServerSocket.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

void winServer::nic_Opening(QComboBox* box)
{
    // One row per interface that has an address, in the machine's order; the
    // first of them selected.
    const QList<NetworkInterface> interfaces = NetworkInterface::Interfaces();
    for (const NetworkInterface& iface : interfaces) {
        if (iface.IPAddress() != QLatin1String("0.0.0.0"))
            box->addItem(iface.IPAddress(), QVariant::fromValue(iface));
    }
    box->setCurrentIndex(box->count() > 0 ? 0 : -1);
}

void winServer::PushButton3_Pressed(QPushButton* button)
{
    // The listener's own state decides, not the caption: after a listen that
    // failed the caption still reads "Listening..." and a press listens again.
    if (FTPServer()->IsListening()) {
        FTPServer()->StopListening();
        button->setText(QStringLiteral("Listen"));
        return;
    }
    const int selected = nic()->currentIndex();
    FTPServer()->SetNetworkInterface(selected != -1 ? nic()->itemData(selected).value<NetworkInterface>()
                                                    : NetworkInterface::First());
    FTPServer()->SetPort(Port()->text().toLongLong());
    FTPServer()->Listen();
    button->setText(QStringLiteral("Listening..."));
}

void winServer::FTPServer_Error(ServerSocket*, qint64 code)
{
    Loggit(QStringLiteral("ServerSocket error: ") + QString::number(code));
}

TcpSocket* winServer::FTPServer_AddSocket(ServerSocket* listener)
{
    // Sessions wait in the listener's pool before a client comes, so each
    // carries the settings of the moment it was made.
    auto* session = new FTP::Server;
    session->Banner = "Welcome to Tevrin!";
    session->AllowWrite = true;
    session->SetTimeOutPeriod(InactiveKick()->isChecked() ? 60000 : 0);
    session->SetNetworkInterface(listener->GetNetworkInterface());

    // A session can outlive the window's handling of it at the end of the run.
    QPointer<winServer> window(this);
    session->FTPLog = [window](FTP::Connection* connection, const QByteArray& line) {
        if (window)
            window->LogHandler(qobject_cast<FTP::Server*>(connection), line);
    };
    session->UserLogon = [window](FTP::Server* raising, const QByteArray& user, const QByteArray& password) {
        return window && window->UserLogonHandler(raising, user, password);
    };
    return session;
}
