/*
 * Keeps one process-wide list of lingering connections, oldest first, each with its drop function;
 * Add keeps the list within the bound by dropping the oldest, and entries of destroyed connections
 * are swept out.
 */
#include "platform/Lingering.h"

#include <QList>
#include <QPointer>
#include <QTimer>

namespace Lingering {
namespace {

struct Entry {
    QPointer<QObject> connection;
    std::function<void()> drop;
};

// Oldest first. Everything runs on the one event-loop thread.
QList<Entry> &Entries()
{
    static QList<Entry> entries;
    return entries;
}

// Removes the given connection's entry and any whose connection is already destroyed; with nullptr
// it only sweeps destroyed ones.
void Forget(QObject *connection)
{
    QList<Entry> &entries = Entries();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries.at(i).connection == connection || entries.at(i).connection.isNull()) {
            entries.removeAt(i);
            --i;
        }
    }
}

void Drop(QObject *connection)
{
    QList<Entry> &entries = Entries();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries.at(i).connection != connection)
            continue;
        // Copied before removal, since removeAt destroys the entry's function and drop may delete
        // the connection, whose destroyed signal then runs Forget on the list.
        const std::function<void()> drop = entries.at(i).drop;
        entries.removeAt(i);
        drop();
        return;
    }
}

} // namespace

void Add(QObject *connection, int milliseconds, std::function<void()> drop)
{
    // Count sweeps destroyed entries first, so the first entry is live and each Drop shortens the
    // list: a ninth connection drops the oldest.
    while (Count() >= kMaximum)
        Drop(Entries().first().connection);
    Entries().append({connection, std::move(drop)});
    QObject::connect(connection, &QObject::destroyed, [connection] { Forget(connection); });
    // The timer belongs to the connection and goes with it: a connection
    // that finishes early leaves nothing behind.
    auto *deadline = new QTimer(connection);
    deadline->setSingleShot(true);
    // With the connection as context, the timeout never runs after it is destroyed.
    QObject::connect(deadline, &QTimer::timeout, connection, [connection] { Drop(connection); });
    deadline->start(milliseconds);
}

int Count()
{
    Forget(nullptr);
    return int(Entries().size());
}

} // namespace Lingering
