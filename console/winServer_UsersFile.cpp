// The user list's file: loaded when the window opens, written when it closes.

#include "winServer.h"

#include "UserCells.h"
#include "UsersFile.h"

#include <QTreeWidget>

void winServer::LoadUsersFromFile(const QString& path)
{
    const auto rows = UsersFile::Read(path);
    if (!rows)
        return; // missing or unreadable: the list stays as it was

    QTreeWidget* list = Users();
    list->clear();
    const int columns = list->columnCount();
    for (const UsersFile::Fields& fields : *rows) {
        // Loaded rows are not editable in place; fields beyond the columns are dropped.
        auto* row = new QTreeWidgetItem(list);
        row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        for (int column = 0; column < columns && column < fields.size(); ++column)
            UserCells::SetBytes(row, column, fields.at(column));
    }
}

void winServer::SaveUsersToFile(const QString& path)
{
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
