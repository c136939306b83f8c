// The logon decision that every session asks of the window when a client
// sends PASS.

#include "winServer.h"

#include "ftp/Server.h"

#include <QCheckBox>
#include <QDir>
#include <QTreeWidget>

namespace
{

// User names compare without regard to the case of ASCII letters.
char FoldAsciiCase(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool SameUserName(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (FoldAsciiCase(a.at(i)) != FoldAsciiCase(b.at(i)))
            return false;
    }
    return true;
}

} // namespace

bool winServer::UserLogonHandler(FTP::Server* session, const QByteArray& user, const QByteArray& password)
{
    // The list is read as it stands now, saved or not; the first matching row
    // wins. Passwords must match exactly: a password that matched whatever the
    // case of its letters would be far easier to guess.
    const QTreeWidget* list = Users();
    for (int index = 0; index < list->topLevelItemCount(); ++index) {
        const QTreeWidgetItem* row = list->topLevelItem(index);
        if (SameUserName(user, row->text(0).toUtf8()) && password == row->text(1).toUtf8()) {
            session->SetRootDirectory(QFileInfo(QDir::fromNativeSeparators(row->text(2))));
            return true;
        }
    }

    // Anonymous clients need the box ticked and a folder of their own: while
    // the box's folder dialog is still open there is none yet, and the
    // program's own folder is no place for them.
    if (AllowAnon()->isChecked() && SameUserName(user, QByteArrayLiteral("anonymous"))
        && !mAnonRoot.filePath().isEmpty()) {
        session->SetRootDirectory(mAnonRoot);
        return true;
    }
    return false;
}
