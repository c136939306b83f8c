#include "ftp/Server.h"

#include "ftp/FolderListing.h"
#include "ftp/ItemFacts.h"
#include "platform/Errors.h"

#include <QFile>
#include <fcntl.h>

namespace FTP {

// The session's side of the listing formats (FolderListing makes the lines).

std::unique_ptr<FolderListing> Server::OpenListing(const QFileInfo &item, const QByteArray &verb)
{
    const FolderListing::Format format = FolderListing::FormatOf(verb);
    // A machine line on the control connection names its item by its whole
    // client path: a path without its leading "/" would be taken from the
    // client's working folder, where it names something else.
    const QByteArray path = format == FolderListing::Format::MachinePaths ? '/' + FindPath(item) : QByteArray();
    return std::make_unique<FolderListing>(item, format, path, mMachineFacts);
}

QByteArray Server::FileListing(const QFileInfo &item, const QByteArray &verb)
{
    const std::unique_ptr<FolderListing> listing = OpenListing(item, verb);
    QByteArray text;
    while (!listing->AtEnd())
        listing->Next(text, 1024 * 1024);
    return text;
}

QByteArray Server::NameOf(const QFileInfo &item)
{
    return QFile::encodeName(item.fileName());
}

// The host's name of the root folder is the operator's business: the client
// knows the root as "/", as PWD shows it.
QByteArray Server::ClientNameOf(const QFileInfo &item)
{
    return IsRoot(item) ? QByteArray("/") : NameOf(item);
}

ItemFacts Server::FactsOf(const QFileInfo &item)
{
    ItemFacts facts;
    const AccessRules askTheHost;
    if (ReadItemFacts(AT_FDCWD, QFile::encodeName(item.absoluteFilePath()).constData(), &askTheHost, facts) != 0)
        throw IOException("The modification time of " + item.fileName().toStdString() + " cannot be read.");
    return facts;
}

} // namespace FTP
