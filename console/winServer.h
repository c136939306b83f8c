#pragma once

#include <QFileInfo>
#include <QMainWindow>
#include <QSet>
#include <functional>
#include <memory>

class EdgeLockLayout;
class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QLockFile;
class QTableView;
class QMenu;
class QPainter;
class QPushButton;
class QTreeWidget;
class LogListModel;
class UserCellDelegate;
class ServerSocket;
class TcpSocket;

namespace FTP
{
class Server;
}

// The main window: the log list on top; below it the listener's controls on
// the left and the user accounts on the right. Its layout is fixed in design
// units, each control keeping the window edges it is locked to.
class winServer : public QMainWindow
{
    Q_OBJECT
public:
    explicit winServer(QWidget* parent = nullptr);
    ~winServer() override;

    // The controls, each under the name it is registered with.
    QTableView* Listbox1() const;
    QLineEdit* Port() const;
    QCheckBox* AllowAnon() const;
    QLabel* Label1() const;
    QTreeWidget* Users() const;
    QPushButton* PushButton1() const;
    QPushButton* PushButton2() const;
    ServerSocket* FTPServer() const;
    QPushButton* PushButton3() const;
    QComboBox* nic() const;
    QCheckBox* InactiveKick() const;

    // The items of the window's menu bar.
    QMenu* HelpMenu() const;
    QAction* HelpLicenseAgreement() const;
    QAction* HelpAbout() const;
    QMenu* FileMenu() const;
    QAction* FileQuit() const;

    // Appends one message to the log list; the list shows it some 25 ms later,
    // together with the others logged meanwhile. Never fails towards its
    // caller: a message that cannot be shown is dropped.
    void Loggit(const QString& message);
    // The handler of a session's log event: every message that is not blank
    // goes to the log list as it came.
    void LogHandler(FTP::Server* session, const QByteArray& message);

    void LoadUsersFromFile(const QString& path);
    void SaveUsersToFile(const QString& path);

    // The handler of a session's logon event: true logs the client in, with
    // the session's root folder set from the user list or the anonymous root.
    bool UserLogonHandler(FTP::Server* session, const QByteArray& user, const QByteArray& password);

    // Handlers of the log list.
    bool Listbox1_ConstructContextualMenu(QTableView* list, QMenu* base, qint64 x, qint64 y);
    bool Listbox1_ContextualMenuItemSelected(QTableView* list, QAction* item);
    bool Listbox1_PaintCellBackground(QTableView* list, QPainter* g, const QRect& cell,
                                      qint64 row, qint64 column);
    bool Listbox1_KeyDown(QTableView* list, const QString& key);

    // Handlers of the user list, its buttons and the anonymous box.
    void AllowAnon_ValueChanged(QCheckBox* box);
    bool Users_PaintHeaderContent(QTreeWidget* list, QPainter* g, const QRect& cell, qint64 column);
    bool Users_CellPressed(QTreeWidget* list, qint64 row, qint64 column, qint64 x, qint64 y);
    void PushButton1_Pressed(QPushButton* button);
    void PushButton2_Pressed(QPushButton* button);

    // Handlers of the listener, the Listen button and the interface list.
    TcpSocket* FTPServer_AddSocket(ServerSocket* listener);
    void FTPServer_Error(ServerSocket* listener, qint64 code);
    void PushButton3_Pressed(QPushButton* button);
    void nic_Opening(QComboBox* box);
    // Shows on the button, and on the interface and port controls, whether
    // the listener listens.
    void ShowListenerState(QPushButton* button);

    void InactiveKick_ValueChanged(QCheckBox* box);

    // Modal user interface, replaced by tests.
    // Shows a contextual menu at a global position; the chosen item or none.
    std::function<QAction*(QMenu& menu, const QPoint& globalPosition)> ShowContextualMenu;
    // Shows a message box with the text.
    std::function<void(const QString& text)> ShowMessage;
    // Asks for a folder, under the title when there is one, starting in the
    // start folder; the chosen folder's path, or an empty text when the
    // operator cancels.
    std::function<QString(const QString& title, const QString& startFolder)> SelectFolder;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Layout();
    // The window's two steps of making its controls, as the window is laid out:
    // CreateControls calls _CreateControls0, which makes one group after another.
    void CreateControls();
    void _CreateControls0();
    void CreateLogControls(EdgeLockLayout* layout);
    void CreatePortControls(EdgeLockLayout* layout);
    void CreateUserControls(EdgeLockLayout* layout);
    void CreateListenerControls(EdgeLockLayout* layout);
    void Event_Opening();
    void Event_Closing();

    // The native path of the user file in the resources folder.
    QString UsersFilePath() const;
    // Takes the user file for this run, so that no other copy of the program
    // replaces it meanwhile; when this run cannot take it, because another
    // copy holds it or for any other reason, the log says why and this run
    // leaves the file as it is.
    void ClaimUsersFile(const QString& path);
    // Whether a session rooted there must not log in, as it would serve the
    // user file with every password; says so in the log the first time for
    // each user name and root.
    bool RefuseRoot(const QByteArray& user, const QFileInfo& root);

    // The log list's row operations shared by its menu and its keys.
    bool CopySelectedLogRow(QTableView* list);
    void CopyWholeLog();

    // Hands the messages logged since the last call to the log list as new
    // rows, and scrolls the list to its end.
    void ShowPendingLogRows();

    // The root folder of anonymous sessions; none until one is chosen.
    QFileInfo mAnonRoot;

    // Held from opening to the end of the run while this copy owns the user file.
    std::unique_ptr<QLockFile> mUsersFileLock;
    // Why this run leaves the user file as it found it; empty when it saves.
    QString mUsersFileKept;
    // The user names and roots whose refusal has been logged.
    QSet<QString> mRefusedRoots;

    LogListModel* mLog = nullptr;
    bool mLogRowsPending = false;
    bool mOpened = false;

    QTableView* mListbox1 = nullptr;
    QLineEdit* mPort = nullptr;
    QCheckBox* mAllowAnon = nullptr;
    QLabel* mLabel1 = nullptr;
    QTreeWidget* mUsers = nullptr;
    UserCellDelegate* mUserCells = nullptr;
    QPushButton* mPushButton1 = nullptr;
    QPushButton* mPushButton2 = nullptr;
    ServerSocket* mFTPServer = nullptr;
    QPushButton* mPushButton3 = nullptr;
    QComboBox* mNic = nullptr;
    QCheckBox* mInactiveKick = nullptr;
};
