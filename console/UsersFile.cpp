#include "UsersFile.h"

#include "LineEnd.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace UsersFile
{

namespace
{

bool IsSeparator(char c)
{
    return c == '\t' || c == '\r' || c == '\n';
}

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

QByteArray WritableField(QByteArray field)
{
    field.removeIf(IsSeparator);
    return field;
}

Contents Unreadable(const QString& reason)
{
    Contents contents;
    contents.outcome = Contents::Unreadable;
    contents.reason = reason;
    return contents;
}

// Why bytes are no text in lines that can be read and written back as they
// are, or nothing. In UTF-16 or UTF-32 every line end is more than a CR or LF
// byte, so cutting lines at those bytes and writing them back would garble
// every account.
QString NotLinesOfBytes(const QByteArray& bytes)
{
    if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF"))
        return QStringLiteral("it is UTF-16 or UTF-32 text");
    if (bytes.contains('\0'))
        return QStringLiteral("it holds NUL bytes");
    return QString();
}

// The user file that is replaced keeps its owner and group, so that saving it
// as another user (root, say) does not take it from the one it belongs to.
void KeepOwner(const QString& path, QSaveFile& replacement)
{
    struct stat existing;
    if (::stat(QFile::encodeName(path).constData(), &existing) == 0)
        (void)::fchown(replacement.handle(), existing.st_uid, existing.st_gid);
}

// Writes all of the bytes or fails. A write that the system cuts short (a
// file-size limit, a disk that fills up) reports no error itself; the next
// one fails with the system's reason.
bool WriteAll(QSaveFile& file, const QByteArray& bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

// Some file systems report a failed write only when the data reach the disk.
// The system's reason, or nothing.
QString SyncToDisk(QSaveFile& file)
{
    if (::fsync(file.handle()) != 0 && errno != EINVAL)
        return qt_error_string(errno);
    return QString();
}

// Why the file could not be replaced, in the system's words. Qt refuses an
// existing file that the user may not write, or a folder, in words of its own
// before the system is asked, and loses the reason why the written file could
// not be given a name beside the old one ("Unknown error"); so the system is
// asked the same: whether the file may be written, and to make a file named
// as the one Qt puts in place, which goes again at once.
QString WhyNotReplaced(const QString& path, const QSaveFile& file)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat existing;
    if (::stat(name.constData(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode))
            return qt_error_string(EISDIR);
        if (::access(name.constData(), W_OK) != 0)
            return qt_error_string(errno);
    }
    QByteArray beside = name + ".XXXXXX";
    const int probe = ::mkstemp(beside.data());
    if (probe < 0)
        return qt_error_string(errno);
    ::close(probe);
    ::unlink(beside.constData());
    return file.errorString();
}

} // namespace

Contents Read(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return Contents();
    // Qt opens no folder, and says no reason why.
    if (info.isDir())
        return Unreadable(qt_error_string(EISDIR));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Unreadable(file.errorString());
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return Unreadable(file.errorString());
    if (const QString reason = NotLinesOfBytes(bytes); !reason.isEmpty())
        return Unreadable(reason);

    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    Contents contents;
    contents.outcome = Contents::Read;
    // Empty lines add no account, so a CR LF may as well end one line and
    // start an empty one.
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = start;
        while (end < bytes.size() && !IsLineEnd(bytes.at(end)))
            ++end;
        if (end > start)
            contents.rows.append(bytes.mid(start, end - start).split('\t'));
        start = end + 1;
    }
    return contents;
}

bool Write(const QString& path, const QVector<Fields>& rows, QString* error)
{
    QByteArray text;
    const QByteArray lineEnd = NativeLineEnd().toUtf8();
    for (const Fields& row : rows) {
        for (qsizetype field = 0; field < row.size(); ++field) {
            if (field > 0)
                text += '\t';
            text += WritableField(row.at(field));
        }
        text += lineEnd;
    }

    // Only ever replaced whole: a file written in place is emptied first, and
    // a disk that fills up meanwhile would leave it cut in the middle of a
    // line, with a root folder cut short to one that holds far more. Where
    // the folder takes no new file beside it, nothing is written.
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    // Unbuffered, every write reaches the system here and its failure is seen
    // before the file is put in place. Buffered, the last write would happen
    // inside commit(), which puts the short file in place even when it fails.
    QString failure;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        failure = WhyNotReplaced(path, file);
    } else {
        // Before the first password is written. A file system without
        // permission bits has nothing to restrict; the accounts are still saved.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        KeepOwner(path, file);
        failure = WriteAll(file, text) ? SyncToDisk(file) : file.errorString();
        if (failure.isEmpty()) {
            if (file.commit())
                return true;
            failure = WhyNotReplaced(path, file);
        }
    }
    if (error)
        *error = failure;
    file.cancelWriting();
    return false;
}

bool IsWritableField(const QString& field)
{
    for (QChar c : field) {
        if (c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            return false;
    }
    return true;
}

} // namespace UsersFile
