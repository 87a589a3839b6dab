// /metrics read back by Prometheus's own parser (the Python client's, as Debian ships it):
// every family with its type and help, the values, and label values that need escaping.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "service/http/HttpMetrics.h"
#include "tests/support/TempDirTest.h"

namespace {

using nlohmann::json;

// Hands the text to a separate parser process and searches the JSON it prints, so a test sees what
// a real consumer would read. Parse does the round trip; Family and Value are static because they
// need only the parsed result.
class HttpMetricsParsed : public TempDirTest {
protected:
    // The families the parser found in `text`; fails the test when it refuses the text.
    json Parse(const std::string& text) {
        const std::string in = Dir() + "/metrics.txt";
        // Standard error goes to its own file, so that standard output holds nothing but the JSON
        // and the parser's complaint can be quoted when it fails.
        const std::string err = Dir() + "/parser.err";
        WriteFile(in, text);
        // The text comes from a file by redirection, so the test never has to write and read a
        // child's pipes at once. The timeout ends a parser that hangs, which then shows as a
        // nonzero exit status.
        const std::string command = "timeout 60 /usr/bin/python3 '" TERVOLT_PROMETHEUS_PARSE
                                    "' <'" +
                                    in + "' 2>'" + err + "'";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << "cannot run " << command;
            return json();
        }
        std::string out;
        char buffer[4096];
        // Reads until the pipe is at its end before pclose. Closing earlier could cut the parser
        // off in the middle of its output.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        const int status = pclose(pipe);
        // pclose returns a wait status, so the exit code may be taken only after WIFEXITED says
        // the process ended by itself.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::string why;
            if (FILE* f = std::fopen(err.c_str(), "r")) {
                for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
                    why.append(buffer, n);
                std::fclose(f);
            }
            // A function that returns a value cannot use the ASSERT macros, so the failure is
            // recorded and a null json returned. Iterating over null yields nothing, so Family
            // then finds no family and Value returns -1.
            ADD_FAILURE() << "the parser refused the text:\n" << why << "\n" << text;
            return json();
        }
        return json::parse(out);
    }

    // The pointer leads into `families`, so that object must outlive its use. A temporary passed
    // here would leave it dangling.
    static const json* Family(const json& families, const std::string& name) {
        for (const json& family : families)
            if (family["name"] == name) return &family;
        return nullptr;
    }

    // The value of the one sample of `family` named `sample` whose labels include `labels`.
    static double Value(const json& families, const std::string& family, const std::string& sample,
                        const json& labels = json::object()) {
        // Labels are matched as a subset: asking for address 1 finds the sample although it also
        // carries a bus label. The first match wins, so callers must name enough labels to single
        // out one sample. On failure the result is -1, a value that no test here expects.
        const json* f = Family(families, family);
        if (f == nullptr) {
            ADD_FAILURE() << "no family " << family;
            return -1;
        }
        for (const json& s : (*f)["samples"]) {
            bool match = s["name"] == sample;
            // With no labels asked for, the sample name alone decides. The contains check must
            // come before the index, because operator[] on a const json must not be given a
            // missing key.
            for (auto item = labels.begin(); match && item != labels.end(); ++item)
                match = s["labels"].contains(item.key()) && s["labels"][item.key()] == item.value();
            if (match) return s["value"].get<double>();
        }
        ADD_FAILURE() << "no sample " << sample << " " << labels.dump() << " in " << f->dump();
        return -1;
    }
};

MetricsInput Example() {
    MetricsInput input;
    input.bus = "rig";
    // In order: exchanges, replies, timeouts and garbled replies. The four differ, so a mix-up
    // between them shows in the assertions, and they add up: 990 + 7 + 3 = 1000.
    input.counters.bus = {1000, 990, 7, 3};
    input.counters.commands["http"]["ok"] = 12;
    input.counters.commands["http"]["interlock"] = 2;
    input.counters.commands["mqtt"]["silent"] = 1;
    input.counters.commands["modbus 10.0.0.7:50122"]["ok"] = 4;
    // Milliseconds. 5 and 250 lie exactly on bucket bounds, and 9000 lies beyond the largest
    // finite bound of 5 seconds.
    for (const double ms : {3.0, 5.0, 12.0, 40.0, 40.0, 250.0, 9000.0})
        input.counters.latency.Add(ms);
    input.online = {{1, true}, {2, false}, {7, true}};
    input.lineUp = true;
    input.queueDepth = 5;
    input.clients = {{"http", 3}, {"modbus", 0}, {"mqtt", 1}};
    return input;
}

TEST_F(HttpMetricsParsed, EveryFamilyWithTypeAndHelp) {
    const json families = Parse(FormatMetrics(Example()));
    struct Expected {
        const char* name;  // as the parser names the family: counters without _total
        const char* type;
    };
    for (const Expected& e :
         {Expected{"tervoltd_exchanges", "counter"}, Expected{"tervoltd_replies", "counter"},
          Expected{"tervoltd_timeouts", "counter"}, Expected{"tervoltd_garbled_replies", "counter"},
          Expected{"tervoltd_commands", "counter"},
          Expected{"tervoltd_command_latency_seconds", "histogram"},
          Expected{"tervoltd_board_online", "gauge"}, Expected{"tervoltd_boards_online", "gauge"},
          Expected{"tervoltd_line_up", "gauge"}, Expected{"tervoltd_queue_depth", "gauge"},
          Expected{"tervoltd_clients", "gauge"}}) {
        SCOPED_TRACE(e.name);
        const json* family = Family(families, e.name);
        // Fatal on purpose: the lines below dereference the pointer.
        ASSERT_NE(family, nullptr) << families.dump();
        EXPECT_EQ((*family)["type"], e.type);
        EXPECT_FALSE((*family)["help"].get<std::string>().empty());
        for (const json& sample : (*family)["samples"]) EXPECT_EQ(sample["labels"]["bus"], "rig");
    }
    // Catches a family that the list above does not name. Whoever adds a metric must extend the
    // list and this count together.
    EXPECT_EQ(families.size(), 11u) << families.dump();
}

TEST_F(HttpMetricsParsed, CountersAndGaugesCarryTheirValues) {
    const json f = Parse(FormatMetrics(Example()));
    // For a counter the family name lacks _total while its sample keeps it, so the two arguments
    // differ here; for the gauges below they are the same.
    EXPECT_EQ(Value(f, "tervoltd_exchanges", "tervoltd_exchanges_total"), 1000);
    EXPECT_EQ(Value(f, "tervoltd_replies", "tervoltd_replies_total"), 990);
    EXPECT_EQ(Value(f, "tervoltd_timeouts", "tervoltd_timeouts_total"), 7);
    EXPECT_EQ(Value(f, "tervoltd_garbled_replies", "tervoltd_garbled_replies_total"), 3);
    EXPECT_EQ(Value(f, "tervoltd_commands", "tervoltd_commands_total",
                    {{"source", "http"}, {"outcome", "ok"}}),
              12);
    EXPECT_EQ(Value(f, "tervoltd_commands", "tervoltd_commands_total",
                    {{"source", "http"}, {"outcome", "interlock"}}),
              2);
    EXPECT_EQ(Value(f, "tervoltd_commands", "tervoltd_commands_total",
                    {{"source", "modbus 10.0.0.7:50122"}, {"outcome", "ok"}}),
              4);
    EXPECT_EQ(Value(f, "tervoltd_commands", "tervoltd_commands_total",
                    {{"source", "mqtt"}, {"outcome", "silent"}}),
              1);
    // Two outcomes for http and one each for mqtt and modbus. Pairs that were never counted get no
    // sample, not a zero.
    EXPECT_EQ((*Family(f, "tervoltd_commands"))["samples"].size(), 4u);
    EXPECT_EQ(Value(f, "tervoltd_board_online", "tervoltd_board_online", {{"address", "1"}}), 1);
    EXPECT_EQ(Value(f, "tervoltd_board_online", "tervoltd_board_online", {{"address", "2"}}), 0);
    EXPECT_EQ(Value(f, "tervoltd_board_online", "tervoltd_board_online", {{"address", "7"}}), 1);
    // Three boards are listed in the example and board 2 is offline, which leaves two.
    EXPECT_EQ(Value(f, "tervoltd_boards_online", "tervoltd_boards_online"), 2);
    EXPECT_EQ(Value(f, "tervoltd_line_up", "tervoltd_line_up"), 1);
    EXPECT_EQ(Value(f, "tervoltd_queue_depth", "tervoltd_queue_depth"), 5);
    EXPECT_EQ(Value(f, "tervoltd_clients", "tervoltd_clients", {{"face", "http"}}), 3);
    EXPECT_EQ(Value(f, "tervoltd_clients", "tervoltd_clients", {{"face", "modbus"}}), 0);
    EXPECT_EQ(Value(f, "tervoltd_clients", "tervoltd_clients", {{"face", "mqtt"}}), 1);
}

TEST_F(HttpMetricsParsed, LatencyInSecondsWithCumulativeBuckets) {
    const json f = Parse(FormatMetrics(Example()));
    const std::string h = "tervoltd_command_latency_seconds";
    // 3, 5, 12, 40, 40, 250 and 9000 ms; a bucket counts what is at most its bound.
    const std::pair<const char*, double> buckets[] = {
        {"0.005", 2}, {"0.01", 2}, {"0.02", 3}, {"0.03", 3}, {"0.045", 5}, {"0.06", 5},
        {"0.1", 5},   {"0.25", 6}, {"1", 6},    {"5", 6},    {"+Inf", 7}};
    for (const auto& [le, count] : buckets)
        EXPECT_EQ(Value(f, h, h + "_bucket", {{"le", le}}), count) << le;
    // Eleven buckets plus _sum and _count.
    EXPECT_EQ((*Family(f, h))["samples"].size(), 11u + 2u);
    EXPECT_EQ(Value(f, h, h + "_count"), 7);
    // 3 + 5 + 12 + 40 + 40 + 250 + 9000 = 9350 ms, or 9.35 s. The tolerance is there because a sum
    // of binary fractions need not be exact.
    EXPECT_NEAR(Value(f, h, h + "_sum"), 9.35, 1e-9);
}

TEST_F(HttpMetricsParsed, NothingCountedYetStillParses) {
    MetricsInput input;
    const json f = Parse(FormatMetrics(input));
    // An empty bus name must still be written as a label: Value requires the key to be present,
    // with an empty string as its value.
    EXPECT_EQ(Value(f, "tervoltd_exchanges", "tervoltd_exchanges_total", {{"bus", ""}}), 0);
    // The family must be announced even when it has no samples, so that its type and help are
    // known before the first command.
    EXPECT_EQ((*Family(f, "tervoltd_commands"))["samples"].size(), 0u);
    const std::string h = "tervoltd_command_latency_seconds";
    EXPECT_EQ(Value(f, h, h + "_bucket", {{"le", "+Inf"}}), 0);
    EXPECT_EQ(Value(f, h, h + "_sum"), 0);
    EXPECT_EQ(Value(f, "tervoltd_boards_online", "tervoltd_boards_online"), 0);
    EXPECT_EQ(Value(f, "tervoltd_line_up", "tervoltd_line_up"), 0);
}

TEST_F(HttpMetricsParsed, LabelValuesThatNeedEscapingComeBackWhole) {
    MetricsInput input = Example();
    input.bus = "rig \"A\" \\ 2";
    // Holds a quote, a backslash and a line end, the three characters that the text format escapes
    // inside a label value.
    const std::string source = "mqtt tervolt/\"reply\"\\topic\nsecond line";
    input.counters.commands[source]["ok"] = 9;
    // Braces, an equals sign and text beyond ASCII need no escape, but would upset a parser if the
    // quotes around them were written raw.
    input.counters.commands["mqtt 冷却泵 {x=\"1\"}"]["not-confirmed"] = 6;
    input.clients["we\"b"] = 4;
    const std::string text = FormatMetrics(input);
    // Each sample is one line: the line end inside a label is written as \n.
    EXPECT_EQ(text.find("\nsecond line"), std::string::npos) << text;
    const json f = Parse(text);
    EXPECT_EQ(Value(f, "tervoltd_commands", "tervoltd_commands_total",
                    {{"source", source}, {"outcome", "ok"}, {"bus", input.bus}}),
              9);
    EXPECT_EQ(Value(f, "tervoltd_commands", "tervoltd_commands_total",
                    {{"source", "mqtt 冷却泵 {x=\"1\"}"}, {"outcome", "not-confirmed"}}),
              6);
    EXPECT_EQ(Value(f, "tervoltd_clients", "tervoltd_clients", {{"face", "we\"b"}}), 4);
    // The bus label is repeated on the samples of every family, so its escaping has to hold in
    // each of them.
    for (const json& family : f)
        for (const json& sample : family["samples"]) EXPECT_EQ(sample["labels"]["bus"], input.bus);
}

TEST_F(HttpMetricsParsed, BytesThatAreNoUtf8DoNotSpoilTheText) {
    MetricsInput input = Example();
    // 0xFF and 0xFE can never occur in UTF-8. Each is expected back as its own U+FFFD, the bytes
    // EF BF BD, so two bad bytes give two replacement characters and the text around them
    // survives.
    input.counters.commands["modbus \xff\xfe client"]["ok"] = 3;
    const json f = Parse(FormatMetrics(input));
    EXPECT_EQ(Value(f, "tervoltd_commands", "tervoltd_commands_total",
                    {{"source", "modbus \xEF\xBF\xBD\xEF\xBF\xBD client"}}),
              3);
}

}  // namespace
