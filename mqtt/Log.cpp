/*
 * Writes log lines to stderr and limits how often repeated messages may appear. LogLine drops what
 * is above the current level, formats the rest and adds either a journal priority or a local time
 * stamp. The level and the journal switch are process-wide, so they are best set before the first
 * line. LogLimiter prints nothing itself: callers ask Allow before they log.
 */
#include "mqtt/Log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

LogLevel g_level = LogLevel::Info;
bool g_journal = false;

const char* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "error";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Info:
            return "info";
        case LogLevel::Debug:
            return "debug";
    }
    return "?";
}

}  // namespace

void SetLogLevel(LogLevel level) { g_level = level; }
LogLevel GetLogLevel() { return g_level; }

// Matches the names that LevelName prints, in lower case only; `level` is unchanged on failure.
bool ParseLogLevel(const std::string& text, LogLevel& level) {
    for (const LogLevel candidate :
         {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug}) {
        if (text == LevelName(candidate)) {
            level = candidate;
            return true;
        }
    }
    return false;
}

void SetLogForJournal(bool journal) { g_journal = journal; }

bool LogForJournalFromEnvironment() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    return stream != nullptr && *stream != '\0';
}

void LogLine(LogLevel level, const char* format, ...) {
    if (static_cast<int>(level) > static_cast<int>(g_level)) return;
    // Longer messages are cut to 1023 characters. The line buffer still has room for the stamp,
    // level name and newline, so a cut message ends its line properly.
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // One write per line, so lines from a crash handler or a second process do not interleave.
    char line[1100];
    if (g_journal) {
        // journald reads the number in angle brackets as the priority and adds its own time.
        std::snprintf(line, sizeof line, "<%d>%s\n", static_cast<int>(level), message);
    } else {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        std::snprintf(line, sizeof line, "%s %s: %s\n", stamp, LevelName(level), message);
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
}

// With a burst of 20 per minute, 25 calls in one window let 20 through; the first call after it
// returns true with `suppressed` at 5. On false `suppressed` is not written.
bool LogLimiter::Allow(Clock::time_point now, long& suppressed) {
    if (!m_started || now - m_windowStart >= m_period) {
        m_started = true;
        m_windowStart = now;
        m_used = 0;
    }
    if (m_used >= m_burst) {
        ++m_suppressed;
        return false;
    }
    ++m_used;
    suppressed = m_suppressed;
    m_suppressed = 0;
    return true;
}

// Fetches the count when no further message comes to carry it. It returns 0 while the window runs,
// unless `now` is max(), which takes the count at once.
long LogLimiter::TakeHeld(Clock::time_point now) {
    if (m_suppressed == 0 || (now != Clock::time_point::max() && now - m_windowStart < m_period)) {
        return 0;
    }
    const long held = m_suppressed;
    m_suppressed = 0;
    return held;
}
