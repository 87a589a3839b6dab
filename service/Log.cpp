/*
 * Builds each message as one string and writes it to standard error, dropping messages whose level
 * number is above the threshold. The threshold and the journal flag are plain process-wide
 * variables without a lock; the flag decides between a priority prefix and a time stamp.
 * LogLimiter writes nothing itself: its caller asks Allow() before logging and reports the count
 * it gets back, and TakeHeld() yields what a finished burst left untold.
 */
#include "service/Log.h"

#include <sys/stat.h>

#include <cerrno>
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

bool ParseLogLevel(const std::string& text, LogLevel& level) {
    // Matching goes through LevelName, so parsed and printed names cannot drift apart. The match
    // is exact, and `level` keeps its value when nothing matches.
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

bool JournalStreamNames(const char* journalStream, dev_t device, ino_t inode) {
    if (journalStream == nullptr) return false;
    // Two decimal numbers and a colon, nothing else.
    const auto number = [](const char*& at, unsigned long long& value) {
        // strtoull alone would also take leading blanks and a sign, so the first character must be
        // a digit.
        if (*at < '0' || *at > '9') return false;
        char* end = nullptr;
        errno = 0;
        value = std::strtoull(at, &end, 10);
        if (errno != 0) return false;
        at = end;
        return true;
    };
    const char* at = journalStream;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    // Each step moves `at` on, so the order is the format: "8:1234" gives 8 and 1234, while
    // "8:1234x" fails at the end test.
    if (!number(at, dev) || *at++ != ':' || !number(at, ino) || *at != '\0') return false;
    return dev == static_cast<unsigned long long>(device) &&
           ino == static_cast<unsigned long long>(inode);
}

bool LogForJournalFromEnvironment() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat info {};
    if (stream == nullptr || fstat(2, &info) != 0) return false;
    return JournalStreamNames(stream, info.st_dev, info.st_ino);
}

void LogLine(LogLevel level, const char* format, ...) {
    // A larger number is less severe: at Info (6), Debug (7) is dropped and Error (3) passes.
    if (static_cast<int>(level) > static_cast<int>(g_level)) return;
    char message[1024];
    va_list args;
    va_start(args, format);
    // Text beyond 1023 characters is cut off.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::string first;
    if (g_journal) {
        first = "<" + std::to_string(static_cast<int>(level)) + ">";
    } else {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        first = std::string(stamp) + " " + LevelName(level) + ": ";
    }
    // A message of several lines (a reason, then what to do) stays laid out: in the journal
    // each line is an entry with its priority, on a terminal the later lines are indented.
    const std::string next = g_journal ? first : std::string("  ");
    std::string text = first;
    for (const char* at = message; *at != '\0'; ++at) {
        if (*at == '\n') {
            if (at[1] == '\0') break;
            text += '\n';
            text += next;
        } else {
            text += *at;
        }
    }
    text += '\n';
    // One write per message, so lines from a crash handler or a second process do not
    // interleave.
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

bool LogLimiter::Allow(Clock::time_point now, long& suppressed) {
    // A window starts with the first call after the last one ended. The held count survives the
    // change: with a burst of 2, calls 3 and 4 are refused and the first call of the next window
    // gets `suppressed` = 2.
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

long LogLimiter::TakeHeld(Clock::time_point now) {
    if (m_suppressed == 0 || (now != Clock::time_point::max() && now - m_windowStart < m_period)) {
        return 0;
    }
    const long held = m_suppressed;
    m_suppressed = 0;
    return held;
}
