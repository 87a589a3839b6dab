/*
 * Turns one snapshot of counters and states into the text of a metrics page. FormatMetrics walks
 * the snapshot family by family and hands names and raw values to a Writer, which puts the bus
 * label first, escapes the label values and appends to one string. A family's header lines must be
 * written before its samples, so the order of the calls is the order of the page.
 */
#include "service/http/HttpMetrics.h"

#include <charconv>
#include <initializer_list>
#include <utility>

namespace {

// Length of the UTF-8 sequence at `i`, 0 when the bytes there are none.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    std::size_t length;
    unsigned lowest;
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only begin an overlong form of an ASCII character.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        lowest = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        lowest = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > text.size()) return 0;
    // The shift leaves just the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07
    // for 4. C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
    unsigned code = c & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // The lead byte alone does not rule out overlong forms, surrogates or codes past the last one:
    // E0 80 80 decodes to 0, below 0x800, and is refused here.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// A label value as the text format writes it: UTF-8 (a stray byte becomes U+FFFD, which
// scrapers would otherwise refuse), with backslash, double quote and line end escaped.
std::string LabelValue(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = Utf8Length(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so valid text right after a bad byte is kept. A three-byte
            // sequence that lacks its last byte becomes two replacement characters.
            ++i;
            continue;
        }
        if (length == 1) {
            const char c = text[i];
            if (c == '\\') {
                out += "\\\\";
            } else if (c == '"') {
                out += "\\\"";
            } else if (c == '\n') {
                out += "\\n";
            } else {
                out += c;
            }
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

// Without a format or precision, to_chars gives the shortest text that reads back as the same
// double, with a point whatever the locale: 0.25 stays "0.25".
std::string Number(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

class Writer {
public:
    // The bus label is escaped once here and reused as it is in every sample.
    explicit Writer(const std::string& bus) : m_bus("bus=\"" + LabelValue(bus) + "\"") {}

    // The help text goes out unescaped, so it must hold no line end or backslash.
    void Family(const char* name, const char* type, const char* help) {
        m_out += std::string("# HELP ") + name + " " + help + "\n";
        m_out += std::string("# TYPE ") + name + " " + type + "\n";
    }
    // One sample; `labels` are name and raw value, after the bus.
    void Sample(const std::string& name,
                std::initializer_list<std::pair<const char*, std::string>> labels,
                const std::string& value) {
        m_out += name + "{" + m_bus;
        for (const auto& [label, text] : labels)
            m_out += std::string(",") + label + "=\"" + LabelValue(text) + "\"";
        m_out += "} " + value + "\n";
    }
    void Sample(const std::string& name, std::uint64_t value) {
        Sample(name, {}, std::to_string(value));
    }
    // Moves the text out, so call it once, after the last sample.
    std::string Text() { return std::move(m_out); }

private:
    std::string m_bus;
    std::string m_out;
};

}  // namespace

std::string FormatMetrics(const MetricsInput& input) {
    Writer out(input.bus);
    const BusCounters& bus = input.counters.bus;

    out.Family("tervoltd_exchanges_total", "counter",
               "Requests sent on the serial line, polls and commands, every attempt.");
    out.Sample("tervoltd_exchanges_total", bus.exchanges);
    out.Family("tervoltd_replies_total", "counter", "Valid replies the boards sent.");
    out.Sample("tervoltd_replies_total", bus.replies);
    out.Family("tervoltd_timeouts_total", "counter", "Requests that no board answered in time.");
    out.Sample("tervoltd_timeouts_total", bus.timeouts);
    out.Family("tervoltd_garbled_replies_total", "counter",
               "Requests answered by bytes that made no valid reply.");
    out.Sample("tervoltd_garbled_replies_total", bus.garbled);

    out.Family("tervoltd_commands_total", "counter",
               "Commands that ended, by source and outcome (ok or the code of the failure).");
    // With no commands counted yet, the family has its header lines and no samples.
    for (const auto& [source, byCode] : input.counters.commands)
        for (const auto& [code, count] : byCode)
            out.Sample("tervoltd_commands_total", {{"source", source}, {"outcome", code}},
                       std::to_string(count));

    const LatencyHistogram& latency = input.counters.latency;
    const std::string histogram = "tervoltd_command_latency_seconds";
    out.Family(histogram.c_str(), "histogram",
               "Time from a command's submission to its outcome, in seconds.");
    // The snapshot counts each bucket on its own, while the format wants each bucket to include
    // the smaller ones: counts of 2, 3 and 1 are written as 2, 5 and 6.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < LatencyHistogram::kBoundsMs.size(); ++i) {
        cumulative += latency.counts[i];
        out.Sample(histogram + "_bucket", {{"le", Number(LatencyHistogram::kBoundsMs[i] / 1000)}},
                   std::to_string(cumulative));
    }
    // The format requires the +Inf bucket to equal _count, so both are written from latency.count
    // rather than from the running sum.
    out.Sample(histogram + "_bucket", {{"le", "+Inf"}}, std::to_string(latency.count));
    out.Sample(histogram + "_sum", {}, Number(latency.sumMs / 1000));
    out.Sample(histogram + "_count", latency.count);

    out.Family("tervoltd_board_online", "gauge", "1 while the board answers, else 0.");
    std::uint64_t online = 0;
    for (const auto& [address, answers] : input.online) {
        // to_string promotes the 8-bit address to int, so board 17 is labelled "17" and not with a
        // character.
        out.Sample("tervoltd_board_online", {{"address", std::to_string(address)}},
                   answers ? "1" : "0");
        if (answers) ++online;
    }
    out.Family("tervoltd_boards_online", "gauge", "Boards that answer now.");
    out.Sample("tervoltd_boards_online", online);
    out.Family("tervoltd_line_up", "gauge", "1 while the serial line is open, else 0.");
    out.Sample("tervoltd_line_up", input.lineUp ? 1 : 0);
    out.Family("tervoltd_queue_depth", "gauge", "Commands waiting in the core.");
    out.Sample("tervoltd_queue_depth", input.queueDepth);
    out.Family("tervoltd_clients", "gauge", "Clients connected, by face.");
    for (const auto& [face, count] : input.clients)
        out.Sample("tervoltd_clients", {{"face", face}}, std::to_string(count));
    return out.Text();
}
