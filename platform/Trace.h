#pragma once
// Diagnostic trace lines for developers, on the logging categories "tervolt.<area>"
// (QT_LOGGING_RULES="tervolt.*=true" shows them). Never shown to the operator.
#include <functional>
#include <string>

enum class TraceArea { Serial, Link, App, Names };

// Formats like printf and hands the text, as is, to the trace sink.
void Trace(TraceArea area, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Replaces where trace lines go (tests capture them); an empty sink restores the logging
// categories. The sink may be called from any thread, one line at a time.
using TraceSink = std::function<void(TraceArea area, const std::string& text)>;
void SetTraceSink(TraceSink sink);
