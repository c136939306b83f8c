#include "ftp/Server.h"

#include "ftp/Module.h"

namespace FTP {

// Folder listings and status replies: LIST, NLST, MLSD, MLST and STAT.

void Server::DoVerb_LIST(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_MLST(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_STAT(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

QByteArray Server::FileListing(const QFileInfo &, const QByteArray &)
{
    return QByteArray();
}

} // namespace FTP
