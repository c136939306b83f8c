#pragma once

// Helpers shared by the console's tests: the test program's own resources
// folder (so that test programs running side by side never share a user
// file) and a window opened on it.

#include "winServer.h"
#include "platform/ServerSocket.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QAbstractItemModel>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTcpServer>
#include <QTest>
#include <QTreeWidget>
#include <memory>

// The offscreen platform warns that it cannot propagate size hints whenever a
// window shows; that is noise. Installed when the first window of a test
// program opens, after the test library has installed its own handler, which
// gets every other message.
inline void QuietOffscreenWarnings()
{
    static bool installed = false;
    static QtMessageHandler next = nullptr;
    if (installed)
        return;
    installed = true;
    next = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (text != QLatin1String("This plugin does not support propagateSizeHints()") && next)
            next(type, context, text);
    });
}

// The folder "<test program> Resources" beside the test program, which the
// window takes as its resources folder.
inline QString TestResourcesFolder()
{
    const QFileInfo program(QCoreApplication::applicationFilePath());
    const QString folder = program.absoluteDir().filePath(program.fileName() + QLatin1String(" Resources"));
    QDir().mkpath(folder);
    return folder;
}

inline QString TestUsersFile()
{
    return QDir(TestResourcesFolder()).filePath(QStringLiteral("Users.txt"));
}

inline void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

inline QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A shown window whose modal dialogs are replaced: message boxes are
// recorded in `messages`; folder dialogs record their titles in
// `folderRequests` and their start folders in `folderStarts`, and answer
// `folderAnswer` (empty: cancelled).
struct OpenWindow
{
    std::unique_ptr<winServer> window = std::make_unique<winServer>();
    QStringList messages;
    QStringList folderRequests;
    QStringList folderStarts;
    QString folderAnswer;

    OpenWindow()
    {
        QuietOffscreenWarnings();
        window->ShowMessage = [this](const QString& text) { messages.append(text); };
        window->SelectFolder = [this](const QString& title, const QString& startFolder) {
            folderRequests.append(title);
            folderStarts.append(startFolder);
            return folderAnswer;
        };
        window->show();
    }
    winServer* operator->() const { return window.get(); }
};

// The user list's rows as cell texts.
inline QVector<QStringList> UserRows(const winServer* window)
{
    QVector<QStringList> rows;
    const QTreeWidget* list = window->Users();
    for (int index = 0; index < list->topLevelItemCount(); ++index) {
        QStringList cells;
        for (int column = 0; column < list->columnCount(); ++column)
            cells << list->topLevelItem(index)->text(column);
        rows << cells;
    }
    return rows;
}

// Replaces the user list's rows, as loading does.
inline void SetUserRows(winServer* window, const QVector<QStringList>& rows)
{
    window->Users()->clear();
    for (const QStringList& cells : rows) {
        auto* row = new QTreeWidgetItem(window->Users(), cells);
        row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    }
}

// Adds a user with the Add User button and types the text over the new row's
// cell, leaving the editor open: no Enter, no click elsewhere.
inline void TypeIntoNewUser(winServer* window, int column, const QString& text)
{
    QTest::mouseClick(window->PushButton1(), Qt::LeftButton);
    QTreeWidget* list = window->Users();
    const int row = list->topLevelItemCount() - 1;
    list->editItem(list->topLevelItem(row), column);
    auto* editor = qobject_cast<QLineEdit*>(list->indexWidget(list->model()->index(row, column)));
    QVERIFY(editor);
    editor->selectAll();
    QTest::keyClicks(editor, text);
}

// A TCP port on the loopback interface that nothing listens on just now.
inline quint16 FreePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

// Chooses the loopback interface and the port, and presses Listen.
inline void ListenOnLoopback(OpenWindow& open, quint16 port)
{
    const int loopback = open->nic()->findText(QStringLiteral("127.0.0.1"));
    QVERIFY2(loopback >= 0, "the machine has no loopback interface");
    open->nic()->setCurrentIndex(loopback);
    open->Port()->setText(QString::number(port));
    QTest::mouseClick(open->PushButton3(), Qt::LeftButton);
}

// Listens on a free loopback port and returns it (0 when none could be had).
// A port that was free when chosen may be taken before the window listens on
// it: the window then refuses, and the next press tries another port.
inline quint16 ListenOnFreeLoopbackPort(OpenWindow& open)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        const quint16 port = FreePort();
        ListenOnLoopback(open, port);
        if (open->FTPServer()->IsListening())
            return port;
    }
    return 0;
}

// The log list's rows as texts.
inline QStringList LogRows(const OpenWindow& open)
{
    QStringList rows;
    const QAbstractItemModel* model = open->Listbox1()->model();
    for (int row = 0; row < model->rowCount(); ++row)
        rows << model->index(row, 0).data().toString();
    return rows;
}
