#pragma once

#include <QObject>
#include <functional>

// Connections closed while bytes were still queued on them, left to send
// those bytes on their own. A connection whose bytes have all gone to the
// system is released at once (the system still delivers them, then the end
// of the data): only a peer that has stopped reading makes one linger, and a
// hostile client can do that as often as it likes. So what lingers is
// bounded: each for a time, and all together in number (each holds a
// descriptor and what it still had to send); a new one beyond the bound ends
// the one that has lingered longest.
namespace Lingering {

// Connections that may linger at once.
constexpr int kMaximum = 8;

// Lets the connection send what it holds for at most milliseconds. drop ends
// it at once (a reset) and has it deleted; it is called at the deadline, or
// when the bound makes room, unless the connection was destroyed before.
void Add(QObject *connection, int milliseconds, std::function<void()> drop);

// Connections lingering now.
int Count();

} // namespace Lingering
