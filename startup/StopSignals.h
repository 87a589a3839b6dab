#pragma once
// The stop signals of the programs without a window. SIGINT, SIGTERM and SIGHUP are blocked
// and arrive on a descriptor instead, so a program ends its wait, finishes what must not be
// left half done (a pulse's closing edge, a COM link to remove) and exits on its own terms.
#include <initializer_list>
#include <string>

// Blocks `signals` in the calling thread and returns a signalfd for them, close-on-exec and
// non-blocking; -1 with `error` set (the call and the system's reason) when a call fails,
// with the signal mask as it was.
int OpenSignalFd(std::initializer_list<int> signals, std::string& error);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (threads started later inherit the
// mask: call it first) and returns a signalfd for them, close-on-exec and non-blocking, that
// is readable while one is pending. On failure: -1, `error` names the call and the system's
// reason, and the signal mask is as it was, so the signals still end the program.
int OpenStopSignals(std::string& error);

// Reads every signal pending on the signalfd `fd`: the number of the last one, 0 when none was.
int TakeSignals(int fd);
