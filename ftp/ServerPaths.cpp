#include "ftp/Server.h"

#include "ftp/Module.h"

namespace FTP {

// The root and working folders, client paths, CWD, CDUP and PWD.

void Server::DoVerb_CWD(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_CDUP(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

void Server::DoVerb_PWD(const QByteArray &, const QByteArray &)
{
    DoResponse(502);
}

QFileInfo Server::RootDirectory()
{
    return mRootDirectory;
}

void Server::SetRootDirectory(const QFileInfo &folder)
{
    mRootDirectory = folder;
    mWorkingDirectory = folder;
}

QByteArray Server::WorkingDirectory()
{
    return "/";
}

void Server::SetWorkingDirectory(const QByteArray &) {}

QFileInfo Server::FindFile(const QByteArray &, bool)
{
    return QFileInfo();
}

QByteArray Server::FindPath(const QFileInfo &)
{
    return QByteArray();
}

} // namespace FTP
