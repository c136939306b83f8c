#pragma once

#include <QMainWindow>
#include <functional>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QTableView;
class QMenu;
class QPainter;
class QPushButton;
class QTreeWidget;
class LogListModel;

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
    QPushButton* PushButton3() const;
    QComboBox* nic() const;
    QCheckBox* InactiveKick() const;

    // The items of the window's menu bar.
    QMenu* HelpMenu() const;
    QAction* HelpLicenseAgreement() const;
    QAction* HelpAbout() const;
    QMenu* FileMenu() const;
    QAction* FileQuit() const;

    // Appends one message to the log list. Never fails towards its caller: a
    // message that cannot be shown is dropped.
    void Loggit(const QString& message);
    // The handler of a session's log event: every message that is not blank
    // goes to the log list as it came.
    void LogHandler(FTP::Server* session, const QByteArray& message);

    void LoadUsersFromFile(const QString& path);
    void SaveUsersToFile(const QString& path);

    // Handlers of the log list.
    bool Listbox1_ConstructContextualMenu(QTableView* list, QMenu* base, qint64 x, qint64 y);
    bool Listbox1_ContextualMenuItemSelected(QTableView* list, QAction* item);
    bool Listbox1_PaintCellBackground(QTableView* list, QPainter* g, const QRect& cell,
                                      qint64 row, qint64 column);
    bool Listbox1_KeyDown(QTableView* list, const QString& key);

    void InactiveKick_ValueChanged(QCheckBox* box);

    // Modal user interface, replaced by tests.
    // Shows a contextual menu at a global position; the chosen item or none.
    std::function<QAction*(QMenu& menu, const QPoint& globalPosition)> ShowContextualMenu;
    // Shows a message box with the text.
    std::function<void(const QString& text)> ShowMessage;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Layout();
    void CreateControls();
    void _CreateControls0();
    void Event_Opening();
    void Event_Closing();

    // The native path of the user file in the resources folder.
    QString UsersFilePath() const;

    // The log list's row operations shared by its menu and its keys.
    bool CopySelectedLogRow(QTableView* list);
    void CopyWholeLog();

    // Scrolls the log list to its end once the current burst of messages is in.
    void ScrollLogToEnd();

    LogListModel* mLog = nullptr;
    bool mLogScrollPending = false;
    bool mOpened = false;

    QTableView* mListbox1 = nullptr;
    QLineEdit* mPort = nullptr;
    QCheckBox* mAllowAnon = nullptr;
    QLabel* mLabel1 = nullptr;
    QTreeWidget* mUsers = nullptr;
    QPushButton* mPushButton1 = nullptr;
    QPushButton* mPushButton2 = nullptr;
    QPushButton* mPushButton3 = nullptr;
    QComboBox* mNic = nullptr;
    QCheckBox* mInactiveKick = nullptr;
};
