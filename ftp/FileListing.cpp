#include "ftp/Server.h"

#include "ftp/Module.h"
#include "platform/Errors.h"

#include <QDir>
#include <QFile>

namespace FTP {

// The listing formats: NLST names, LIST fact lines, and the machine listings
// of MLSD and MLST. Only text is built here; the commands send it.

namespace {

bool SameVerb(const QByteArray &a, const char *b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Where the host cannot tell when an item was made, its modification time
// stands in, so that Create= always carries a time.
QDateTime CreationTime(const QFileInfo &item)
{
    const QDateTime born = item.birthTime();
    return born.isValid() ? born : item.lastModified();
}

} // namespace

// "Type=file;Size=12;Modify=...;Create=...;": every fact ends with ";", and
// the one blank that follows separates the facts from the name, as clients
// that parse machine listings expect.
QByteArray Server::MachineFacts(const QFileInfo &item)
{
    QByteArray facts = item.isDir() ? "Type=dir;" : "Type=file;";
    if (!item.isDir())
        facts += "Size=" + QByteArray::number(static_cast<quint64>(item.size())) + ';';
    facts += "Modify=" + TimeStamp(item.lastModified()) + ';';
    facts += "Create=" + TimeStamp(CreationTime(item)) + ';';
    return facts;
}

QList<QFileInfo> Server::ListedItems(const QFileInfo &item)
{
    QFileInfo fresh(item);
    fresh.refresh();
    if (!fresh.exists())
        return {};
    if (!fresh.isDir())
        return {fresh};
    // Hidden items, links and special files are listed like any other item.
    const QDir folder(fresh.absoluteFilePath());
    QList<QFileInfo> items = folder.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                                  QDir::Name);
    // A link that leads nowhere (or to an item the server may not look at)
    // has no facts of its own to show: it is left out rather than break the
    // listing of every other item.
    items.removeIf([](const QFileInfo &entry) { return entry.isSymLink() && !entry.exists(); });
    return items;
}

QByteArray Server::NameOf(const QFileInfo &item)
{
    return QFile::encodeName(item.fileName());
}

QByteArray Server::ListFacts(const QFileInfo &item)
{
    const bool readable = item.isReadable();
    const bool writable = item.isWritable();
    QByteArray facts;
    if (readable)
        facts += "r,";
    if (item.isDir())
        facts += "/,";
    else
        facts += 's' + QByteArray::number(static_cast<quint64>(item.size())) + ',';
    const QDateTime modified = item.lastModified();
    if (!modified.isValid())
        throw IOException("The modification time of " + item.fileName().toStdString() + " cannot be read.");
    facts += 'm' + QByteArray::number(modified.toSecsSinceEpoch()) + ',';
    const char digit = static_cast<char>('0' + 1 + (readable ? 4 : 0) + (writable ? 2 : 0));
    facts += "UP";
    facts += QByteArray(3, digit);
    return facts;
}

QByteArray Server::TimeStamp(const QDateTime &time)
{
    if (!time.isValid())
        throw IOException("The time of the item cannot be read.");
    const QDateTime utc = time.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    return QString::asprintf("%04d%02d%02d%02d%02d%02d", d.year(), d.month(), d.day(), t.hour(), t.minute(),
                             t.second())
        .toLatin1();
}

QByteArray Server::FileListing(const QFileInfo &item, const QByteArray &verb)
{
    enum class Format { None, Names, Facts, MachineNames, MachinePaths };
    Format format = Format::None;
    if (SameVerb(verb, "NLST"))
        format = Format::Names;
    else if (SameVerb(verb, "LIST"))
        format = Format::Facts;
    else if (SameVerb(verb, "MLST"))
        format = Format::MachinePaths;
    else if (SameVerb(verb, "MLSD"))
        format = Format::MachineNames;
    if (format == Format::None)
        return {};

    QByteArray text;
    for (const QFileInfo &entry : ListedItems(item)) {
        switch (format) {
        case Format::Names:
            text += NameOf(entry);
            break;
        case Format::Facts:
            text += 'S' + ListFacts(entry) + '\t' + NameOf(entry);
            break;
        case Format::MachineNames:
            text += MachineFacts(entry) + ' ' + NameOf(entry);
            break;
        case Format::MachinePaths:
            // On the control connection each line of a multi-line reply
            // begins with a blank.
            text += ' ' + MachineFacts(entry) + ' ' + FindPath(entry);
            break;
        case Format::None:
            break;
        }
        text += CRLF();
    }
    return text;
}

} // namespace FTP
