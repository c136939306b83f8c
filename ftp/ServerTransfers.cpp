#include "ftp/Server.h"

#include "ftp/Module.h"

#include <QTimer>

namespace FTP {

// Downloads and uploads: RETR, STOR, APPE and STOU.

void Server::DoVerb_RETR(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_STOR(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::RETRHandler(QTimer *) {}

void Server::STORHandler(QTimer *) {}

void Server::Event_TransferComplete(bool) {}

bool Server::Event_TransferProgress(qint64 sent, qint64 left)
{
    return TransferProgress ? TransferProgress(this, sent, left) : false;
}

} // namespace FTP
