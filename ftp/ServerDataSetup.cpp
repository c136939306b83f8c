#include "ftp/Server.h"

#include "ftp/Module.h"

namespace FTP {

// Setting up the data connection: PASV, PORT, REST and TYPE.

void Server::DoVerb_PASV(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_PORT(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_REST(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_TYPE(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

bool Server::WaitForDataConnection(VerbHandler, const QByteArray &, const QByteArray &)
{
    return false;
}

} // namespace FTP
