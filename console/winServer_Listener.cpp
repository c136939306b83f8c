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
#include <algorithm>
#include <optional>

namespace
{

// The port that the port field's text names: decimal digits only, blanks
// around them allowed, from 1 to 65535.
std::optional<quint16> PortNumber(const QString& text)
{
    const QString digits = text.trimmed();
    if (digits.isEmpty()
        || !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool converted = false;
    const uint port = digits.toUInt(&converted);
    if (!converted || port < 1 || port > 65535)
        return std::nullopt;
    return quint16(port);
}

} // namespace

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
    // The listener's own state decides, not the caption.
    if (FTPServer()->IsListening()) {
        FTPServer()->StopListening();
        ShowListenerState(button);
        return;
    }
    // A text that is no port must not become one: a conversion would make
    // "abc" port 0, and the system would pick some free port that nobody
    // asked for. Nothing listens, and the next press tries again.
    const std::optional<quint16> port = PortNumber(Port()->text());
    if (!port) {
        Loggit(QStringLiteral("Port is not a whole number from 1 to 65535: ") + Port()->text());
        ShowListenerState(button);
        return;
    }
    const int selected = nic()->currentIndex();
    // The box shows the address that is served, whatever it showed before.
    if (selected != -1)
        nic()->setEditText(nic()->itemText(selected));
    FTPServer()->SetNetworkInterface(selected != -1 ? nic()->itemData(selected).value<NetworkInterface>()
                                                    : NetworkInterface::First());
    FTPServer()->SetPort(*port);
    // A listen that fails is known at once; its error is logged a moment later.
    FTPServer()->Listen();
    ShowListenerState(button);
}

void winServer::ShowListenerState(QPushButton* button)
{
    const bool listening = FTPServer()->IsListening();
    button->setText(listening ? QStringLiteral("Listening...") : QStringLiteral("Listen"));
    // While listening, the interface and the port shown are the ones served.
    nic()->setEnabled(!listening);
    Port()->setEnabled(!listening);
}

void winServer::FTPServer_Error(ServerSocket*, qint64 code)
{
    Loggit(QStringLiteral("ServerSocket error: ") + QString::number(code));
    ShowListenerState(PushButton3());
}

TcpSocket* winServer::FTPServer_AddSocket(ServerSocket* listener)
{
    auto* session = new FTP::Server;
    session->Banner = FTP::Server::kDefaultBanner;
    session->AllowWrite = true;
    // Sessions wait in the listener's pool before a client comes: the
    // time-out is the box's value when the client arrives, not when the
    // session was made. No timer runs while the session waits.
    session->SetTimeOutPeriod(0);
    session->SetNetworkInterface(listener->GetNetworkInterface());

    // A session can outlive the window's handling of it at the end of the run.
    QPointer<winServer> window(this);
    session->Connected = [window](FTP::Server* serving) {
        serving->SetTimeOutPeriod(window && window->InactiveKick()->isChecked() ? 60000 : 0);
    };
    session->FTPLog = [window](FTP::Connection* connection, const QByteArray& line) {
        if (window)
            window->LogHandler(qobject_cast<FTP::Server*>(connection), line);
    };
    session->UserLogon = [window](FTP::Server* raising, const QByteArray& user, const QByteArray& password) {
        return window && window->UserLogonHandler(raising, user, password);
    };
    return session;
}
