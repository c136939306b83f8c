#pragma once

// Descriptors are one budget for the whole process: the clients' connections
// and files share it with the window, its dialogs and threads (Qt and GLib
// make pipes and eventfds for those) and the save of the user list. When a
// client takes the last one, it is not the client that fails but the window:
// GLib ends the program when it cannot make a pipe.

// The process's limit on open descriptors (the soft limit).
int DescriptorLimit();
// Descriptors open in the process now.
int OpenDescriptorCount();
// How many more descriptors the process may open now.
int FreeDescriptors();
// Whether the process may open at least wanted more descriptors now. Asked
// at every accept: with a limit far above what is open it answers from the
// size of the descriptor table, which costs a fraction of a full count (a
// count walks every open descriptor, some hundred microseconds with a crowd
// connected).
bool HasFreeDescriptors(int wanted);
// Called once at start-up: raises the soft limit toward the hard one, so that
// a host whose default is low still serves a busy site. The reserve the
// listener keeps holds whatever the limit ends up being.
void RaiseDescriptorLimit();
