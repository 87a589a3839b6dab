#include "service/ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace {

bool g_ready = false;
// 0: no watchdog; read at the first ping.
std::chrono::microseconds g_watchdog{-1};
std::chrono::steady_clock::time_point g_lastPing{};

}  // namespace

void NotifyServiceReady() {
    if (g_ready) return;
    g_ready = true;
    sd_notify(0, "READY=1");
}

void NotifyServiceAlive(std::chrono::steady_clock::time_point now) {
    if (g_watchdog.count() < 0) {
        std::uint64_t usec = 0;
        // Also false when WATCHDOG_PID names another process (a child that inherited it).
        g_watchdog = std::chrono::microseconds(sd_watchdog_enabled(0, &usec) > 0 ? usec : 0);
        g_lastPing = now;
        if (g_watchdog.count() > 0) sd_notify(0, "WATCHDOG=1");
        return;
    }
    // A quarter of the interval leaves room for a slow wake or two.
    if (g_watchdog.count() == 0 || now - g_lastPing < g_watchdog / 4) return;
    g_lastPing = now;
    sd_notify(0, "WATCHDOG=1");
}

void NotifyServiceStopping() { sd_notify(0, "STOPPING=1"); }
