#include "winServer.h"

#include "CellBackgroundDelegate.h"
#include "EdgeLockLayout.h"
#include "HeaderContentView.h"
#include "LogListModel.h"
#include "MainMenuBar.h"
#include "UserCellDelegate.h"
#include "ftp/Module.h"
#include "platform/ResourcesFolder.h"
#include "platform/ServerSocket.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLockFile>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QShowEvent>
#include <QTreeWidget>
#include <algorithm>

namespace
{

// The content area in design units; every control's place is given in it.
const QSize kDesignSize(816, 546);
const QSize kMinimumSize(64, 64);
const QSize kMaximumSize(32000, 32000);

constexpr Qt::Edges kAllEdges = Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge;
constexpr Qt::Edges kBottomLeft = Qt::LeftEdge | Qt::BottomEdge;
constexpr Qt::Edges kBottomRight = Qt::RightEdge | Qt::BottomEdge;

// How a control looks and whether Tab stops on it. Font sizes are in the same
// units as the layout, pixels; a size of 0 keeps the application's default.
struct ControlStyle
{
    int fontSize;
    bool bold;
    bool tabStop;
};

template <typename Control>
Control* Place(EdgeLockLayout* layout, Control* control, const char* name, const QRect& geometry,
               Qt::Edges locked, const ControlStyle& style)
{
    control->setObjectName(QLatin1String(name));
    QFont font = control->font();
    if (style.fontSize > 0)
        font.setPixelSize(style.fontSize);
    font.setBold(style.bold);
    control->setFont(font);
    // A control without a tab stop can still take the focus by a click.
    control->setFocusPolicy(style.tabStop ? Qt::StrongFocus : Qt::ClickFocus);
    layout->addWidget(control, geometry, locked);
    return control;
}

// Where a right-aligned label goes, and in which pixel size, so that its whole
// text shows: the designed box and size where the text fits in it, else the
// box grown to the left as far as the window's edge, and only when the text is
// still too wide a smaller font. The system fonts differ from machine to
// machine, and a cut label tells the operator something it does not say.
struct FittedLabel
{
    QRect geometry;
    int fontSize;
};

FittedLabel FitLabelText(const QLabel* label, const QRect& designed, int fontSize, bool bold)
{
    QFont font = label->font();
    font.setBold(bold);
    font.setPixelSize(fontSize);
    const int needed = QFontMetrics(font).horizontalAdvance(label->text());
    if (needed <= designed.width())
        return {designed, fontSize};

    QRect grown = designed;
    grown.setLeft(std::max(0, designed.right() + 1 - needed));
    while (fontSize > 1 && QFontMetrics(font).horizontalAdvance(label->text()) > grown.width())
        font.setPixelSize(--fontSize);
    return {grown, fontSize};
}

void SetColour(QWidget* widget, QPalette::ColorRole role, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(role, colour);
    widget->setPalette(palette);
}

} // namespace

winServer::winServer(QWidget* parent)
    : QMainWindow(parent)
{
    ShowContextualMenu = [](QMenu& menu, const QPoint& globalPosition) {
        return menu.exec(globalPosition);
    };
    ShowMessage = [this](const QString& text) {
        QMessageBox::warning(this, windowTitle(), text);
    };
    SelectFolder = [this](const QString& title, const QString& startFolder) {
        return QFileDialog::getExistingDirectory(this, title, startFolder);
    };

    setCentralWidget(new QWidget(this));
    CreateControls();
    Layout();
}

winServer::~winServer()
{
    // The listener and its sessions go first, while everything they may still
    // report to is whole.
    delete mFTPServer;
    mFTPServer = nullptr;
}

void winServer::Layout()
{
    QWidget* content = centralWidget();
    content->setAutoFillBackground(true);
    SetColour(content, QPalette::Window, Qt::white);

    setMenuBar(MainMenuBarInstance());

    // The sizes are those of the content area; the menu bar sits above it,
    // outside it, as a native menu bar lies outside a window's client area.
    content->setMinimumSize(kMinimumSize);
    content->setMaximumSize(kMaximumSize);
    layout()->setSizeConstraint(QLayout::SetMinAndMaxSize);
    setWindowTitle(QStringLiteral("Orvane FTP Server"));
    resize(kDesignSize + QSize(0, menuBar()->sizeHint().height()));
}

void winServer::CreateControls()
{
    _CreateControls0();
}

void winServer::_CreateControls0()
{
    // In this order: the order of making is the controls' order on screen and
    // among the window's children.
    auto* layout = new EdgeLockLayout(kDesignSize, centralWidget());
    CreateLogControls(layout);
    CreatePortControls(layout);
    CreateUserControls(layout);
    CreateListenerControls(layout);
    // Only the two lists take part in the Tab order.
    setTabOrder(mUsers, mListbox1);
}

void winServer::CreateLogControls(EdgeLockLayout* layout)
{
    mListbox1 = Place(layout, new QTableView, "Listbox1", {0, 0, 816, 403}, kAllEdges, {0, false, true});
    mLog = new LogListModel(mListbox1);
    mListbox1->setModel(mLog);
    mListbox1->setItemDelegate(new CellBackgroundDelegate(
        [this](QPainter* painter, const QRect& cell, int row, int column) {
            Listbox1_PaintCellBackground(mListbox1, painter, cell, row, column);
        },
        mListbox1));
    // One column of rows of one fixed height: appending a row then costs the
    // same however long the log has grown.
    mListbox1->horizontalHeader()->hide();
    mListbox1->horizontalHeader()->setStretchLastSection(true);
    mListbox1->verticalHeader()->hide();
    mListbox1->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    mListbox1->verticalHeader()->setDefaultSectionSize(mListbox1->fontMetrics().height() + 4);
    mListbox1->setShowGrid(false);
    mListbox1->setWordWrap(false);
    mListbox1->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Tab leaves the log for the user list instead of walking its rows.
    mListbox1->setTabKeyNavigation(false);
    mListbox1->setSelectionMode(QAbstractItemView::SingleSelection);
    mListbox1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    mListbox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mListbox1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    mListbox1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(mListbox1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(mListbox1);
        if (!Listbox1_ConstructContextualMenu(mListbox1, &menu, at.x(), at.y()))
            return;
        if (QAction* chosen = ShowContextualMenu(menu, mListbox1->viewport()->mapToGlobal(at)))
            Listbox1_ContextualMenuItemSelected(mListbox1, chosen);
    });
    mListbox1->installEventFilter(this);
}

void winServer::CreatePortControls(EdgeLockLayout* layout)
{
    mPort = Place(layout, new QLineEdit(QStringLiteral("2121")), "Port", {201, 466, 48, 22}, kBottomLeft,
                  {12, true, false});
    SetColour(mPort, QPalette::Base, Qt::white);
    SetColour(mPort, QPalette::Text, Qt::black);

    mAllowAnon = Place(layout, new QCheckBox(QStringLiteral("Allow Anonymous")), "AllowAnon",
                       {19, 497, 157, 20}, kBottomLeft, {0, true, false});
    connect(mAllowAnon, &QCheckBox::toggled, this, [this] { AllowAnon_ValueChanged(mAllowAnon); });

    auto* label1 = new QLabel(QStringLiteral("Listen On:"));
    const FittedLabel fitted = FitLabelText(label1, {9, 468, 60, 20}, 12, true);
    mLabel1 = Place(layout, label1, "Label1", fitted.geometry, kBottomLeft, {fitted.fontSize, true, false});
    SetColour(mLabel1, QPalette::WindowText, Qt::black);
    mLabel1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    mLabel1->setAutoFillBackground(true);
}

void winServer::CreateUserControls(EdgeLockLayout* layout)
{
    mUsers = Place(layout, new QTreeWidget, "Users", {257, 432, 548, 108},
                   Qt::LeftEdge | Qt::RightEdge | Qt::BottomEdge, {0, false, true});
    mUsers->setHeader(new HeaderContentView(
        [this](QPainter* painter, const QRect& cell, int column) {
            return Users_PaintHeaderContent(mUsers, painter, cell, column);
        },
        mUsers));
    mUsers->setColumnCount(3);
    mUserCells = new UserCellDelegate(mUsers);
    mUsers->setItemDelegate(mUserCells);
    // Three columns of equal width across the list; the operator neither
    // resizes nor moves them.
    mUsers->header()->setSectionResizeMode(QHeaderView::Stretch);
    mUsers->header()->setSectionsMovable(false);
    mUsers->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    mUsers->setHeaderLabels({QStringLiteral("Username"), QStringLiteral("Password"), QStringLiteral("Root")});
    mUsers->setRootIsDecorated(false);
    mUsers->setItemsExpandable(false);
    mUsers->setUniformRowHeights(true);
    mUsers->setAllColumnsShowFocus(true);
    mUsers->setSelectionMode(QAbstractItemView::SingleSelection);
    mUsers->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked
                            | QAbstractItemView::EditKeyPressed);
    mUsers->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mUsers->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    connect(mUsers, &QTreeWidget::itemPressed, this, [this](QTreeWidgetItem* item, int column) {
        const QPoint at = mUsers->viewport()->mapFromGlobal(QCursor::pos());
        Users_CellPressed(mUsers, mUsers->indexOfTopLevelItem(item), column, at.x(), at.y());
    });

    mPushButton1 = Place(layout, new QPushButton(QStringLiteral("Add User")), "PushButton1",
                         {629, 407, 80, 22}, kBottomRight, {0, true, false});
    mPushButton2 = Place(layout, new QPushButton(QStringLiteral("Remove User")), "PushButton2",
                         {712, 407, 95, 22}, kBottomRight, {12, true, false});
    connect(mPushButton1, &QPushButton::clicked, this, [this] { PushButton1_Pressed(mPushButton1); });
    connect(mPushButton2, &QPushButton::clicked, this, [this] { PushButton2_Pressed(mPushButton2); });
}

void winServer::CreateListenerControls(EdgeLockLayout* layout)
{
    // The listener has no visible part; it listens only when Listen is pressed.
    mFTPServer = new ServerSocket(this);
    mFTPServer->setObjectName(QStringLiteral("FTPServer"));
    mFTPServer->SetPort(21);
    mFTPServer->SetMinimumSocketsAvailable(10);
    mFTPServer->SetMaximumSocketsConnected(25);
    // A client that cannot be served soon is told so rather than left waiting.
    mFTPServer->SetBusyReply(FTP::BusyReply());
    mFTPServer->AddSocket = [this](ServerSocket* listener) { return FTPServer_AddSocket(listener); };
    mFTPServer->Error = [this](ServerSocket* listener, qint64 code) { FTPServer_Error(listener, code); };

    mPushButton3 = Place(layout, new QPushButton(QStringLiteral("Listen")), "PushButton3",
                         {21, 423, 125, 22}, kBottomLeft, {12, true, false});
    connect(mPushButton3, &QPushButton::clicked, this, [this] { PushButton3_Pressed(mPushButton3); });
    for (QPushButton* button : {mPushButton1, mPushButton2, mPushButton3})
        button->setAutoDefault(false);

    // Only the interface list's rows count: its text field takes no typing, so
    // it never shows an address that is not the one chosen.
    mNic = Place(layout, new QComboBox, "nic", {71, 466, 126, 20}, kBottomLeft, {12, true, false});
    mNic->setEditable(true);
    mNic->lineEdit()->setReadOnly(true);
    mNic->setCompleter(nullptr);
    mNic->setInsertPolicy(QComboBox::NoInsert);
    mNic->setCurrentIndex(-1);

    mInactiveKick = Place(layout, new QCheckBox(QStringLiteral("Inactivity timeout")), "InactiveKick",
                          {19, 516, 157, 20}, kBottomLeft, {0, true, false});
    connect(mInactiveKick, &QCheckBox::toggled, this, [this] { InactiveKick_ValueChanged(mInactiveKick); });
}

QTableView* winServer::Listbox1() const { return mListbox1; }
QLineEdit* winServer::Port() const { return mPort; }
QCheckBox* winServer::AllowAnon() const { return mAllowAnon; }
QLabel* winServer::Label1() const { return mLabel1; }
QTreeWidget* winServer::Users() const { return mUsers; }
QPushButton* winServer::PushButton1() const { return mPushButton1; }
QPushButton* winServer::PushButton2() const { return mPushButton2; }
ServerSocket* winServer::FTPServer() const { return mFTPServer; }
QPushButton* winServer::PushButton3() const { return mPushButton3; }
QComboBox* winServer::nic() const { return mNic; }
QCheckBox* winServer::InactiveKick() const { return mInactiveKick; }

QMenu* winServer::HelpMenu() const { return menuBar()->findChild<QMenu*>(QStringLiteral("HelpMenu")); }
QAction* winServer::HelpLicenseAgreement() const
{
    return menuBar()->findChild<QAction*>(QStringLiteral("HelpLicenseAgreement"));
}
QAction* winServer::HelpAbout() const { return menuBar()->findChild<QAction*>(QStringLiteral("HelpAbout")); }
QMenu* winServer::FileMenu() const { return menuBar()->findChild<QMenu*>(QStringLiteral("FileMenu")); }
QAction* winServer::FileQuit() const { return menuBar()->findChild<QAction*>(QStringLiteral("FileQuit")); }

void winServer::InactiveKick_ValueChanged(QCheckBox*)
{
    // Nothing to do: the box is read whenever a session starts serving a client.
}

void winServer::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (mOpened)
        return;
    mOpened = true;
    Event_Opening();
    nic_Opening(mNic);
}

void winServer::closeEvent(QCloseEvent* event)
{
    Event_Closing();
    event->accept();
}

QString winServer::UsersFilePath() const
{
    const QString folder = ResourcesFolder();
    // The file may be a link to the real list; read and replace the real one.
    const QFileInfo users(QDir(folder).filePath(QStringLiteral("Users.txt")));
    return QDir::toNativeSeparators(users.isSymLink() ? users.symLinkTarget() : users.absoluteFilePath());
}

void winServer::Event_Opening()
{
    const QString path = UsersFilePath();
    if (path.isEmpty())
        return;
    ClaimUsersFile(path);
    LoadUsersFromFile(path);
}

void winServer::Event_Closing()
{
    if (FTPServer()->IsListening())
        FTPServer()->StopListening();
    // A cell still being typed in holds what the operator meant to keep.
    mUserCells->CommitOpenEditor();
    // A window that never opened never read the file: its empty list is no
    // reason to replace the accounts.
    if (!mOpened)
        return;
    const QString path = UsersFilePath();
    if (!path.isEmpty())
        SaveUsersToFile(path);
}
