#pragma once
// Log lines on standard error, one level each. When standard error is the journal's stream
// (JOURNAL_STREAM names its device and inode) each line carries a "<N>" priority prefix that
// the journal turns into the level, and no time of its own (the journal adds one); elsewhere a
// line starts with the local time and the level name.
#include <sys/types.h>

#include <chrono>
#include <cstdarg>
#include <string>

enum class LogLevel { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// Lines below `level` are not written. Default Info.
void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();
// Parses "error", "warning", "info", "debug"; false for anything else.
bool ParseLogLevel(const std::string& text, LogLevel& level);
// Read once from the environment at start; tests set it directly.
void SetLogForJournal(bool journal);
// True when JOURNAL_STREAM names the file that standard error is.
bool LogForJournalFromEnvironment();
// True when `journalStream` ("device:inode", decimal, as systemd sets it) names the file with
// `device` and `inode`. A process that inherited the variable but writes elsewhere (a terminal,
// a file) gets false, as systemd.exec(5) asks.
bool JournalStreamNames(const char* journalStream, dev_t device, ino_t inode);

void LogLine(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define LOG_ERROR(...) LogLine(LogLevel::Error, __VA_ARGS__)
#define LOG_WARNING(...) LogLine(LogLevel::Warning, __VA_ARGS__)
#define LOG_INFO(...) LogLine(LogLevel::Info, __VA_ARGS__)
#define LOG_DEBUG(...) LogLine(LogLevel::Debug, __VA_ARGS__)

// Lets at most `burst` lines through per `period`; what it held back is counted and told in
// the next line it lets through, so a flood of bad messages cannot fill the journal.
class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;
    LogLimiter(int burst, Clock::duration period) : m_burst(burst), m_period(period) {}

    // True when a line may be written now; `suppressed` is then the count held back before it.
    bool Allow(Clock::time_point now, long& suppressed);
    // The count held back, once its period has ended (or at once with `now` = Clock::time_point
    // max(), at stop), so a burst that ends is still told; 0 when there is nothing to tell.
    long TakeHeld(Clock::time_point now);

private:
    int m_burst;
    Clock::duration m_period;
    Clock::time_point m_windowStart{};
    int m_used = 0;
    long m_suppressed = 0;
    bool m_started = false;
};
