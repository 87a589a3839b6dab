/*
 * Formats a diagnostic line and passes it to the installed sink or, when there is none, to the Qt
 * logging category of its area. One mutex keeps the sink from being replaced while in use.
 */
#include "platform/Trace.h"

#include <QLoggingCategory>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// The warning threshold keeps debug lines off until a logging rule enables them.
Q_LOGGING_CATEGORY(lcSerial, "tervolt.serial", QtWarningMsg)
Q_LOGGING_CATEGORY(lcLink, "tervolt.link", QtWarningMsg)
Q_LOGGING_CATEGORY(lcApp, "tervolt.app", QtWarningMsg)
Q_LOGGING_CATEGORY(lcNames, "tervolt.names", QtWarningMsg)

const QLoggingCategory& CategoryOf(TraceArea area) {
    switch (area) {
        case TraceArea::Serial:
            return lcSerial();
        case TraceArea::Link:
            return lcLink();
        case TraceArea::App:
            return lcApp();
        case TraceArea::Names:
            return lcNames();
    }
    return lcApp();
}

std::mutex g_sinkMutex;
TraceSink g_sink;

}  // namespace

void SetTraceSink(TraceSink sink) {
    std::lock_guard lock(g_sinkMutex);
    g_sink = std::move(sink);
}

void Trace(TraceArea area, const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the untruncated length: for 600 the buffer holds only 511 characters, so
    // the length is capped there.
    std::string text(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));

    std::lock_guard lock(g_sinkMutex);
    if (g_sink) {
        // Runs under the lock, so a sink must not call Trace or SetTraceSink itself.
        g_sink(area, text);
        return;
    }
    const QLoggingCategory& category = CategoryOf(area);
    if (!category.isDebugEnabled()) return;
    // The logging framework ends each message with its own line break.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    QMessageLogger(nullptr, 0, nullptr, category.categoryName()).debug().noquote()
        << QString::fromUtf8(text);
}
