/*
 * Turns the command line into a BoardOptions and a verdict: serve, show the help or the version,
 * or refuse. ParseBoardArgs walks the arguments once from left to right; flags and text options
 * are stored directly, while numeric ones are looked up in two range tables and read by
 * WholeNumber or DecimalNumber. Fields are written as they are met, so after any verdict but Serve
 * the options may be only partly filled. Rules that join two options wait until the walk is over,
 * because options come in any order. Nothing is printed here: the caller gets the error text and
 * BoardUsage.
 */
#include "tools/board/BoardArgs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "tools/board/LineTiming.h"

namespace {

// The ranges here are written by hand and must follow the tables in ParseBoardArgs. A test looks
// for the option names in this text.
const char* const kUsage =
    "Usage: tervolt-board [options]\n"
    "Simulates relay boards on a pseudo-terminal and links it as COMn in\n"
    "$XDG_CONFIG_HOME/tervolt/ports (default ~/.config/tervolt/ports), where the panel finds it.\n"
    "Prints one line \"COMn device\" when it is ready; removes the link when it ends.\n"
    "Its record beside the link, in the user's runtime folder, tells other programs that it\n"
    "lives; links of boards that are gone are never followed, and are cleared at the next start.\n"
    "On SIGUSR1 it prints one line, \"received N bytes, M requests, K holder searches\": what it\n"
    "has heard so far, and how often it looked in /proc for the user of its terminal.\n"
    "Exit status: 0 ended by a signal, 1 cannot serve, 2 bad option or COMn served by a live\n"
    "board already.\n"
    "\n"
    "  --com N          the COM number to serve (1..255, default 1)\n"
    "  --address A      a board at bus address A (0..255, default 1); repeat for several boards\n"
    "  --collide        boards given the same address answer at once, so their reply bytes mix\n"
    "                   (one from each in turn; the second starts with all relays pulled in);\n"
    "                   without it they answer one after the other\n"
    "  --noise RATE     send RATE random bytes per second, unasked (up to 960 with --line-rate)\n"
    "  --corrupt P      change each reply byte with chance P (0..1)\n"
    "  --drop P         leave out each reply byte with chance P (0..1)\n"
    "  --silent         never answer\n"
    "  --line-rate      bytes pass at the pace of 9600 baud, 10 bit times (1.04 ms) a byte, both\n"
    "                   ways: a request counts as received when its last byte would have\n"
    "                   arrived, and reply bytes go out one byte time apart\n"
    "  --turnaround MS  from a request's last byte to its reply's first (0..60000, default 0)\n"
    "  --delay MS       the same setting as --turnaround, by its older name\n"
    "  --seed S         seed of the random faults (0..4294967295, default 1)\n"
    "  --log-requests FILE\n"
    "                   write a line to FILE for every request received: when its last byte\n"
    "                   arrived (microseconds on CLOCK_MONOTONIC) and its 8 bytes in hex\n"
    "  --link PATH      also a plain link at PATH to the terminal, for a service that sees\n"
    "                   no ports folder (see tervolt-board(1)); a link there to a terminal\n"
    "                   that is gone is replaced, anything else refused (status 2)\n"
    "  --group NAME     give the terminal to group NAME, read and write (mode 0660), so its\n"
    "                   members (a service's supplementary group) may open it\n"
    "  --version        the version\n"
    "  --help           this text\n"
    "Whole numbers are plain decimal digits; RATE and P are decimal, such as 2.5 or 1e-3.\n";

// Digits only: no sign, no blanks, no other base, no fraction.
std::optional<std::uint64_t> WholeNumber(const char* text) {
    const std::size_t size = std::strlen(text);
    // all_of is true for empty text, so that needs its own check.
    if (size == 0 || !std::all_of(text, text + size, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text, text + size, value);
    // Digits too large for 64 bits, such as 99999999999999999999, come back as an error and not as
    // a wrapped number.
    if (ec != std::errc() || end != text + size) return std::nullopt;
    return value;
}

// Decimal digits with an optional point and exponent: no sign, hexadecimal, infinity or NaN.
std::optional<double> DecimalNumber(const char* text) {
    const std::size_t size = std::strlen(text);
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        // A sign counts only straight after the exponent letter: 1e-3 passes, -1 and 1-2 do not.
        // So no result is negative.
        const bool sign =
            (c == '+' || c == '-') && i > 0 && (text[i - 1] == 'e' || text[i - 1] == 'E');
        if (!(c >= '0' && c <= '9') && c != '.' && c != 'e' && c != 'E' && !sign)
            return std::nullopt;
    }
    if (size == 0 || text[0] == 'e' || text[0] == 'E') return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text, text + size, value, std::chars_format::general);
    // The filter above lets 1.2.3 and 1e through, but from_chars stops at the second point or
    // before the e, short of the end. 1e999 is out of range.
    if (ec != std::errc() || end != text + size || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

const char* BoardUsage() { return kUsage; }

// Skips argv[0]. Sets error with every Bad and leaves it alone otherwise; fields whose option is
// not given keep the caller's values. Addresses are appended, so the list should come in empty,
// and without --address it stays as it came: no default is filled in here.
BoardArgs ParseBoardArgs(int argc, const char* const* argv, BoardOptions& options,
                         std::string& error) {
    // Both bounds are allowed values. They also keep the casts below lossless: 255 fits a uint8_t,
    // 4294967295 a uint32_t and 60000 an int.
    struct Whole {
        const char* name;
        std::uint64_t low, high;
    };
    static const Whole kWholes[] = {{"--com", 1, 255},
                                    {"--address", 0, 255},
                                    {"--turnaround", 0, 60000},
                                    {"--delay", 0, 60000},
                                    {"--seed", 0, 4294967295u}};
    // Has no low bound because DecimalNumber never gives a negative value. The range is kept as
    // text for the error message, where std::to_string would print 10000000.000000.
    struct Decimal {
        const char* name;
        double high;
        const char* range;
    };
    static const Decimal kDecimals[] = {
        {"--noise", 1e7, "0 to 10000000"}, {"--corrupt", 1, "0 to 1"}, {"--drop", 1, "0 to 1"}};

    std::optional<std::uint64_t> turnaround;
    const char* turnaroundName = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Returns at once, so what follows is not looked at: "--help --com 0" shows the help,
        // while "--com 0 --help" is refused for its 0.
        if (arg == "--help" || arg == "-h") return BoardArgs::Help;
        if (arg == "--version") return BoardArgs::Version;
        if (arg == "--silent") {
            options.faults.silent = true;
            continue;
        }
        if (arg == "--collide") {
            options.faults.collide = true;
            continue;
        }
        if (arg == "--line-rate") {
            options.lineRate = true;
            continue;
        }
        // An empty value is refused like a missing one; the bounds check must come first, before
        // argv[i + 1] is read. Any other text is taken as it stands, even if it begins with
        // dashes.
        if (arg == "--log-requests" || arg == "--link" || arg == "--group") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                error = arg + (arg == "--group" ? " needs a group name" : " needs a file name");
                return BoardArgs::Bad;
            }
            std::string& value = arg == "--log-requests" ? options.requestLog
                                 : arg == "--link"       ? options.linkPath
                                                         : options.group;
            value = argv[++i];
            continue;
        }
        const auto whole = std::find_if(std::begin(kWholes), std::end(kWholes),
                                        [&](const Whole& w) { return arg == w.name; });
        const auto decimal = std::find_if(std::begin(kDecimals), std::end(kDecimals),
                                          [&](const Decimal& d) { return arg == d.name; });
        if (whole == std::end(kWholes) && decimal == std::end(kDecimals)) {
            error = "unknown option " + arg;
            return BoardArgs::Bad;
        }
        // Empty text needs no check here, since both number readers refuse it.
        if (i + 1 >= argc) {
            error = arg + " needs a value";
            return BoardArgs::Bad;
        }
        const char* text = argv[++i];
        if (whole != std::end(kWholes)) {
            const std::optional<std::uint64_t> value = WholeNumber(text);
            if (!value || *value < whole->low || *value > whole->high) {
                error = arg + " takes a whole number from " + std::to_string(whole->low) + " to " +
                        std::to_string(whole->high) + ", not \"" + text + "\"";
                return BoardArgs::Bad;
            }
            if (arg == "--com") options.com = static_cast<unsigned>(*value);
            // Each --address adds a board, in the order given and with duplicates kept, which
            // --collide relies on. For --com and --seed the last one wins.
            if (arg == "--address") options.addresses.push_back(static_cast<std::uint8_t>(*value));
            if (arg == "--seed") options.faults.seed = static_cast<std::uint32_t>(*value);
            if (arg == "--turnaround" || arg == "--delay") {
                // Repeating the setting is fine as long as the value is the same: "--turnaround 5
                // --delay 5" passes, "--turnaround 5 --delay 7" does not. Two different values
                // under the same name are refused as well.
                if (turnaround && *turnaround != *value) {
                    error = std::string(turnaroundName) + " and " + arg +
                            " are one setting, given two values";
                    return BoardArgs::Bad;
                }
                turnaround = value;
                // Points into the static table, because arg is gone at the end of this pass.
                turnaroundName = whole->name;
                options.turnaroundMs = static_cast<int>(*value);
            }
        } else {
            const std::optional<double> value = DecimalNumber(text);
            if (!value || *value > decimal->high) {
                error = arg + " takes a decimal number from " + decimal->range + ", not \"" + text +
                        "\"";
                return BoardArgs::Bad;
            }
            if (arg == "--noise") options.noisePerSecond = *value;
            if (arg == "--corrupt") options.faults.corruptRate = *value;
            if (arg == "--drop") options.faults.dropRate = *value;
        }
    }

    // Checked after the loop so that --noise may come before or after --line-rate. The limit
    // itself is allowed: 9600 baud at 10 bit times a byte is 960 bytes a second.
    if (options.lineRate && options.noisePerSecond > kLineBytesPerSecond) {
        error = "--noise with --line-rate takes at most 960 bytes a second, what 9600 baud carries";
        return BoardArgs::Bad;
    }
    if (options.faults.collide) {
        // Sorts a copy, so the boards keep the order they were given in. Sorting brings equal
        // addresses together for adjacent_find: 9, 1, 9 becomes 1, 9, 9. An empty list or a single
        // address has no pair and is refused.
        std::vector<std::uint8_t> sorted = options.addresses;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) {
            error = "--collide needs two boards at one address (--address A --address A)";
            return BoardArgs::Bad;
        }
    }
    return BoardArgs::Serve;
}
