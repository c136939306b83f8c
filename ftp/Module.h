#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QList>
#include <QPair>
#include <QString>

class TcpSocket;

// Functions the connection and the session share. They keep no state.
namespace FTP {

using NamedValues = QList<QPair<QByteArray, QByteArray>>;

// The default text of a reply code. 120 and 227 take the named values
// "RETRYAFTER" and "IP"; a later pair with the same name wins.
QByteArray ReplyText(qint64 code, const NamedValues &values = {});

// The control connection's line end.
QByteArray CRLF();

// What a client that cannot be served is sent before it is closed: 421 with
// its default text, as one line.
QByteArray BusyReply();

// "h1,h2,h3,h4,p1,p2" of a dotted IPv4 address and a port.
QByteArray FormatHostPort(const QByteArray &address, qint64 port);

// "h1.h2.h3.h4:port" of a PORT argument: the last blank-separated field,
// brackets removed.
QByteArray ParseHostPort(const QByteArray &argument);
// That field: "h1,h2,h3,h4,p1,p2" as it stands, with any brackets removed.
QByteArray HostPortField(const QByteArray &argument);

// "Socket error N: reason" of a socket's last error. Throws NilObjectException
// for no socket.
QByteArray SocketErrorText(const TcpSocket *socket);

// The item's full path in the host's form. Throws NilObjectException for an
// empty item.
QString NativePathOf(const QFileInfo &item);

// How host paths compare: Linux file systems tell names apart by case.
Qt::CaseSensitivity PathCase();

// True when item is the folder or lies inside it. Paths compare with regard to
// case. Never throws. Nothing here calls it: the resolver checks by walking
// names; it stays as the module's check for an owner that wants one.
bool IsInsideFolder(const QFileInfo &item, const QFileInfo &folder);

} // namespace FTP
