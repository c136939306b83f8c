// The user list: adding and removing accounts, choosing a root folder, the
// look of its headings, and the anonymous box with its root folder.

#include "winServer.h"

#include "UserCells.h"
#include "UsersFile.h"

#include <QCheckBox>
#include <QDir>
#include <QPainter>
#include <QPushButton>
#include <QTreeWidget>

namespace
{

const int kRootColumn = 2;

int SelectedRow(const QTreeWidget* list)
{
    const QList<QTreeWidgetItem*> selected = list->selectedItems();
    return selected.isEmpty() ? -1 : list->indexOfTopLevelItem(selected.first());
}

// Where the folder dialogs start: the operator's home, not the folder the
// program was started in, which is often the one beside the user file.
QString StartFolder()
{
    return QDir::homePath();
}

} // namespace

void winServer::PushButton1_Pressed(QPushButton*)
{
    // A new account's cells are typed over in place.
    auto* row = new QTreeWidgetItem(Users(), {QStringLiteral("Set User Name"), QString::fromLatin1(UserCells::kPlaceholderPassword),
                                              QStringLiteral("Set Root")});
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
}

void winServer::PushButton2_Pressed(QPushButton*)
{
    QTreeWidget* list = Users();
    const int row = SelectedRow(list);
    if (row < 0)
        return;
    delete list->takeTopLevelItem(row);
    // Qt would select the next row, and a second press, of a double-click
    // say, would remove an account that no one chose.
    list->setCurrentItem(nullptr);
    list->clearSelection();
}

bool winServer::Users_CellPressed(QTreeWidget* list, qint64 row, qint64 column, qint64, qint64)
{
    // Only the root cell of the selected row, or of a row above it, asks for
    // a folder.
    if (column != kRootColumn || row < 0 || row > SelectedRow(list))
        return false;
    const QString folder = QDir::toNativeSeparators(SelectFolder(QString(), StartFolder()));
    if (folder.isEmpty())
        return false;
    // Users.txt cannot keep a TAB or a line end in a field: the account would
    // serve this folder now and another one after the next start.
    if (!UsersFile::IsWritableField(folder)) {
        ShowMessage(QStringLiteral("This folder cannot be a root folder: its path holds a TAB or a line end, "
                                   "which Users.txt cannot keep."));
        return false;
    }
    list->topLevelItem(int(row))->setText(kRootColumn, folder);
    return false;
}

bool winServer::Users_PaintHeaderContent(QTreeWidget*, QPainter* g, const QRect& cell, qint64)
{
    QFont font = g->font();
    font.setBold(true);
    g->setFont(font);
    g->fillRect(cell, QColor(210, 210, 210));
    return false;
}

void winServer::AllowAnon_ValueChanged(QCheckBox* box)
{
    if (!box->isChecked())
        return; // the anonymous root stays for the next time
    const QFileInfo chosen(SelectFolder(QStringLiteral("Select anonymous user's root directory"), StartFolder()));
    if (!chosen.filePath().isEmpty() && chosen.isDir())
        mAnonRoot = chosen;
    else
        box->setChecked(false);
}
