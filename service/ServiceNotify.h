#pragma once
// What the bridge tells systemd (sd_notify, for the unit's Type=notify): ready once the
// configuration is loaded and the line and the broker client are set up, so a start that fails
// before is seen as failed; alive now and then while the loop runs, when the unit asks for a
// watchdog (WATCHDOG_USEC); stopping at the end. Outside systemd (no NOTIFY_SOCKET) nothing is
// sent.
#include <chrono>

// READY=1, once; later calls send nothing.
void NotifyServiceReady();
// WATCHDOG=1 when the unit asks for a watchdog and a quarter of its interval has passed since
// the last one; the loop calls it at each wake (at least once a second).
void NotifyServiceAlive(std::chrono::steady_clock::time_point now);
// STOPPING=1.
void NotifyServiceStopping();
