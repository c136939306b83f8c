// The logon decision that every session asks of the window when a client
// sends PASS.

#include "winServer.h"

#include "UserCells.h"
#include "ftp/Server.h"
#include "platform/ResourcesFolder.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QTreeWidget>
#include <QUtf8StringView>

namespace
{

// A user name as text: UTF-8, as clients send it and as a typed cell holds
// it; a field of the user file that is not UTF-8 (a Latin-1 file) one letter
// per byte.
QString UserNameText(const QByteArray& name, bool utf8)
{
    return utf8 ? QString::fromUtf8(name) : QString::fromLatin1(name);
}

// User names compare without regard to case, for every letter as Qt folds it
// ("ZOË" finds "Zoë"). Two names in different encodings are never the same:
// read both ways, different names could meet.
bool SameUserName(const QByteArray& a, const QByteArray& b)
{
    if (a == b)
        return true;
    const bool utf8 = QUtf8StringView(a).isValidUtf8();
    if (utf8 != QUtf8StringView(b).isValidUtf8())
        return false;
    return UserNameText(a, utf8).compare(UserNameText(b, utf8), Qt::CaseInsensitive) == 0;
}

// Whether the folder is the root or lies below it. The root is taken as a
// session takes it, its path cleaned first ("/srv/x/.." is "/srv"); links
// are resolved on both sides, so a link to the folder is no way around.
bool Holds(const QFileInfo& root, const QString& folder)
{
    QString top = QFileInfo(QDir::cleanPath(root.absoluteFilePath())).canonicalFilePath();
    const QString inside = QFileInfo(folder).canonicalFilePath();
    if (top.isEmpty() || inside.isEmpty())
        return false;
    if (!top.endsWith(QLatin1Char('/')))
        top += QLatin1Char('/');
    return (inside + QLatin1Char('/')).startsWith(top);
}

} // namespace

bool winServer::RefuseRoot(const QByteArray& user, const QFileInfo& root)
{
    // The resources folder holds Users.txt; the file itself may be a link to
    // one elsewhere, whose folder serves the passwords just as well.
    if (!Holds(root, ResourcesFolder()) && !Holds(root, QFileInfo(UsersFilePath()).absolutePath()))
        return false;
    // Only a client that knows the password gets here; still, one line per
    // account and root is enough for the operator.
    const QString name = QString::fromUtf8(user);
    const QString folder = QDir::toNativeSeparators(root.filePath());
    const QString key = name + QLatin1Char('\t') + folder;
    if (!mRefusedRoots.contains(key)) {
        mRefusedRoots.insert(key);
        Loggit(QStringLiteral("Logon refused for %1: root folder %2 holds Users.txt").arg(name, folder));
    }
    return true;
}

bool winServer::UserLogonHandler(FTP::Server* session, const QByteArray& user, const QByteArray& password)
{
    // The list is read as it stands now, saved or not; the first matching row
    // decides. Passwords must match exactly: a password that matched whatever
    // the case of its letters would be far easier to guess. Cells are compared
    // as the bytes the user file gave them, which are what a client sends.
    const QTreeWidget* list = Users();
    for (int index = 0; index < list->topLevelItemCount(); ++index) {
        const QTreeWidgetItem* row = list->topLevelItem(index);
        if (!SameUserName(user, UserCells::Bytes(row, 0)) || password != UserCells::Bytes(row, 1))
            continue;
        if (password == UserCells::kPlaceholderPassword)
            return false;
        // Without a root of its own, a relative or empty root text would put
        // the client in whatever folder the program was started in, next to
        // the user file with every password. A root that no longer exists
        // lets the client in to a session that finds nothing.
        const QString root = QDir::fromNativeSeparators(QFile::decodeName(UserCells::Bytes(row, 2)));
        if (!QDir::isAbsolutePath(root) || RefuseRoot(UserCells::Bytes(row, 0), QFileInfo(root)))
            return false;
        session->SetRootDirectory(QFileInfo(root));
        return true;
    }

    // Anonymous clients need the box ticked and a folder of their own: while
    // the box's folder dialog is still open there is none yet, and the
    // program's own folder is no place for them.
    if (AllowAnon()->isChecked() && SameUserName(user, QByteArrayLiteral("anonymous"))
        && !mAnonRoot.filePath().isEmpty() && !RefuseRoot(QByteArrayLiteral("anonymous"), mAnonRoot)) {
        session->SetRootDirectory(mAnonRoot);
        return true;
    }
    return false;
}
