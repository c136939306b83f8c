// The user list's file: taken for the run and loaded when the window opens,
// written when it closes.

#include "winServer.h"

#include "UserCells.h"
#include "UsersFile.h"

#include <QLockFile>
#include <QTreeWidget>

void winServer::ClaimUsersFile(const QString& path)
{
    // Two copies that each wrote their own list at exit would each undo the
    // other's changes. The lock is held for the whole run, so only the lock
    // of a copy that has ended is stale and taken over.
    auto lock = std::make_unique<QLockFile>(path + QStringLiteral(".lock"));
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        mUsersFileLock = std::move(lock);
        return;
    }
    // A folder that takes no lock file takes none from another copy either;
    // the file may still be written in place.
    if (lock->error() != QLockFile::LockFailedError)
        return;
    qint64 pid = 0;
    QString host;
    QString application;
    lock->getLockInfo(&pid, &host, &application);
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
