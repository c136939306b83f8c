#include "ftp/Server.h"

#include "ftp/Module.h"

namespace FTP {

// DELE, MKD, RMD, RNFR, RNTO, MDTM and SIZE.

void Server::DoVerb_DELE(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_MKD(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_RMD(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_RNF(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_RNTO(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_MDTM(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_SIZE(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

} // namespace FTP
