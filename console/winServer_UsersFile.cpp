// The user list's file: taken for the run and loaded when the window opens,
// written when it closes.

#include "winServer.h"

#include "UserCells.h"
#include "UsersFile.h"

#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSysInfo>
#include <QTreeWidget>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// Whether the copy of the program that wrote a lock has ended: it ran on this
// machine, and its process is gone or is now another program. A lock from
// another machine, or one that says nothing, counts as held.
bool LockHolderHasEnded(const QLockFile& lock)
{
    qint64 pid = 0;
    QString host;
    QString application;
    if (!lock.getLockInfo(&pid, &host, &application) || pid <= 0)
        return false;
    if (!host.isEmpty() && host != QSysInfo::machineHostName())
        return false;
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return true;
    // The number may have gone to another program since.
    QString program = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    program.remove(QStringLiteral(" (deleted)"));
    return !program.isEmpty() && !application.isEmpty() && QFileInfo(program).fileName() != application;
}

// Why the lock of a copy that has ended could not be removed: mostly a folder
// that takes no change.
QString WhyNotTakenOver(const QString& lockPath)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(lockPath).absolutePath());
    if (::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return qt_error_string(errno);
    return QStringLiteral("its lock file could not be removed");
}

// Why no lock file could be made, given the errno that making it left: the
// lock reports only a kind of failure, and a full disk or a folder that takes
// no file is what the operator needs to hear.
QString WhyNoLockFile(int error, const QString& lockPath)
{
    if (error != 0 && error != EEXIST)
        return qt_error_string(error);
    const QByteArray folder = QFile::encodeName(QFileInfo(lockPath).absolutePath());
    if (::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return qt_error_string(errno);
    return QStringLiteral("its lock file could not be made");
}

} // namespace

void winServer::ClaimUsersFile(const QString& path)
{
    // Two copies that each wrote their own list at exit would each undo the
    // other's changes. The lock is held for the whole run, so only the lock
    // of a copy that has ended is stale and taken over.
    const QString lockPath = path + QStringLiteral(".lock");
    auto lock = std::make_unique<QLockFile>(lockPath);
    lock->setStaleLockTime(0);
    errno = 0;
    if (lock->tryLock(0)) {
        mUsersFileLock = std::move(lock);
        return;
    }
    // No other copy holds the file, yet this one could not take it: a full
    // disk, a folder that takes no new file. Written at exit regardless, the
    // list would replace whatever a copy that does get the lock saves in the
    // meantime.
    if (lock->error() != QLockFile::LockFailedError) {
        const QString reason = WhyNoLockFile(errno, lockPath);
        Loggit(QStringLiteral("Cannot lock %1: %2. It will be left as it is.").arg(path, reason));
        mUsersFileKept
            = QStringLiteral("%1 could not be locked at start (%2) and was left as it was.").arg(path, reason);
        return;
    }
    qint64 pid = 0;
    QString host;
    QString application;
    lock->getLockInfo(&pid, &host, &application);
    if (LockHolderHasEnded(*lock)) {
        // No copy holds the file; this one cannot hold it either, so it
        // leaves the file as it is, and says why as a folder that takes no
        // change would.
        const QString reason = WhyNotTakenOver(lockPath);
        Loggit(QStringLiteral("%1 is locked by a copy of the program that has ended (process %2), and the lock "
                              "cannot be taken over: %3.")
                   .arg(path)
                   .arg(pid)
                   .arg(reason));
        mUsersFileKept = reason;
        return;
    }
    Loggit(QStringLiteral("%1 is in use by another copy of the program (process %2). It will be left as it is.")
               .arg(path)
               .arg(pid));
    mUsersFileKept = QStringLiteral("%1 was in use by another copy of the program and was left as it was.").arg(path);
}

void winServer::LoadUsersFromFile(const QString& path)
{
    const UsersFile::Contents contents = UsersFile::Read(path);
    if (contents.outcome == UsersFile::Contents::Unreadable) {
        // Saving the list made of it would replace accounts that were never shown.
        Loggit(QStringLiteral("Cannot read %1: %2. It will be left as it is.").arg(path, contents.reason));
        mUsersFileKept
            = QStringLiteral("%1 could not be read at start (%2) and was left as it was.").arg(path, contents.reason);
        return;
    }
    if (contents.outcome == UsersFile::Contents::Missing)
        return; // the list stays as it was

    QTreeWidget* list = Users();
    list->clear();
    const int columns = list->columnCount();
    for (const UsersFile::Fields& fields : contents.rows) {
        // Loaded rows are not editable in place; fields beyond the columns are dropped.
        auto* row = new QTreeWidgetItem(list);
        row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        for (int column = 0; column < columns && column < fields.size(); ++column)
            UserCells::SetBytes(row, column, fields.at(column));
    }
}

void winServer::SaveUsersToFile(const QString& path)
{
    if (!mUsersFileKept.isEmpty()) {
        ShowMessage(QStringLiteral("Error saving file: ") + mUsersFileKept);
        return;
    }

    const QTreeWidget* list = Users();
    QVector<UsersFile::Fields> rows;
    for (int index = 0; index < list->topLevelItemCount(); ++index) {
        const QTreeWidgetItem* row = list->topLevelItem(index);
        UsersFile::Fields cells;
        for (int column = 0; column < list->columnCount(); ++column)
            cells.append(UserCells::Bytes(row, column));
        rows.append(cells);
    }

    QString error;
    if (!UsersFile::Write(path, rows, &error))
        ShowMessage(QStringLiteral("Error saving file: ") + error);
}
