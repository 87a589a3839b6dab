#pragma once
// The stop signals of the programs without a window. SIGINT, SIGTERM and SIGHUP are blocked
// and arrive on a descriptor instead, so a program ends its wait, finishes what must not be
// left half done (a pulse's closing edge, a COM link to remove) and exits on its own terms.
#include <string>

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (threads started later inherit the
// mask: call it first) and returns a signalfd for them, close-on-exec and non-blocking, that
// is readable while one is pending. On failure: -1, `error` names the call and the system's
// reason, and the signal mask is as it was, so the signals still end the program.
int OpenStopSignals(std::string& error);

// Reads every stop signal pending on `fd`: the number of the last one, 0 when none was.
int TakeStopSignals(int fd);
