#pragma once

// Helpers shared by the console's tests: the test program's own resources
// folder (so that test programs running side by side never share a user
// file) and a window opened on it.

#include "winServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <memory>

// The offscreen platform warns that it cannot propagate size hints whenever a
// window shows; that is noise. Call from initTestCase, after the test library
// has installed its own handler, which gets every other message.
inline void QuietOffscreenWarnings()
{
    static QtMessageHandler next = nullptr;
    next = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (text != QLatin1String("This plugin does not support propagateSizeHints()"))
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
// recorded in `messages`.
struct OpenWindow
{
    std::unique_ptr<winServer> window = std::make_unique<winServer>();
    QStringList messages;

    OpenWindow()
    {
        window->ShowMessage = [this](const QString& text) { messages.append(text); };
        window->show();
    }
    winServer* operator->() const { return window.get(); }
};
