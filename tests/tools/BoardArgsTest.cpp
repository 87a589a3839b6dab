// tervolt-board's command line: whole numbers are plain decimal, bad values are refused.
#include <gtest/gtest.h>

#include "tools/board/BoardArgs.h"

namespace {

// Checks ParseBoardArgs directly, without starting the program. Each test hands an option list to
// Parse, which puts the program name in front as a real command line has it, then looks at the
// returned BoardArgs value, the filled BoardOptions and the error text. One test takes good
// values, several at their limits; the other goes through refusals and the words each must give.
// The array Parse passes has no null at its end, so the parser has to go by the count.
BoardArgs Parse(std::vector<const char*> args, BoardOptions& options, std::string& error) {
    args.insert(args.begin(), "tervolt-board");
    return ParseBoardArgs(static_cast<int>(args.size()), args.data(), options, error);
}

// Repeated --address options add up in order and duplicates stay: 0, 007, 0 gives {0, 7, 0}, with
// 007 read as decimal 7. --turnaround and --delay may both be given as long as they agree, here on
// 40.
TEST(BoardArgs, TakesGoodValues) {
    BoardOptions options;
    std::string error;
    ASSERT_EQ(Parse({"--com",
                     "255",
                     "--address",
                     "0",
                     "--address",
                     "007",
                     "--address",
                     "0",
                     "--collide",
                     "--noise",
                     "0.5",
                     "--corrupt",
                     "1e-3",
                     "--drop",
                     ".25",
                     "--seed",
                     "4294967295",
                     "--turnaround",
                     "40",
                     "--delay",
                     "40",
                     "--line-rate",
                     "--silent",
                     "--log-requests",
                     "/tmp/requests.log"},
                    options, error),
              BoardArgs::Serve)
        << error;
    EXPECT_EQ(options.com, 255u);
    EXPECT_EQ(options.addresses, (std::vector<std::uint8_t>{0, 7, 0}));
    EXPECT_TRUE(options.faults.collide);
    EXPECT_DOUBLE_EQ(options.noisePerSecond, 0.5);
    EXPECT_DOUBLE_EQ(options.faults.corruptRate, 0.001);
    EXPECT_DOUBLE_EQ(options.faults.dropRate, 0.25);
    EXPECT_EQ(options.faults.seed, 4294967295u);
    EXPECT_EQ(options.turnaroundMs, 40);
    EXPECT_TRUE(options.lineRate);
    EXPECT_TRUE(options.faults.silent);
    EXPECT_EQ(options.requestLog, "/tmp/requests.log");

    // Fresh options show what holds when an option is absent, such as COM 1 and an empty address
    // list. 960 is the highest noise accepted together with --line-rate, and 1 is the top of the
    // range for --drop.
    BoardOptions defaults;
    ASSERT_EQ(
        Parse({"--delay", "7", "--noise", "960", "--line-rate", "--drop", "1"}, defaults, error),
        BoardArgs::Serve)
        << error;
    EXPECT_EQ(defaults.com, 1u);
    EXPECT_TRUE(defaults.addresses.empty());
    EXPECT_EQ(defaults.turnaroundMs, 7);
    EXPECT_FALSE(defaults.faults.collide);
    EXPECT_EQ(defaults.requestLog, "");

    // A --version wins over a bad value after it: --com 0 is refused on its own, yet here the
    // result is Version.
    EXPECT_EQ(Parse({"--com", "3", "--help"}, defaults, error), BoardArgs::Help);
    EXPECT_EQ(Parse({"--version", "--com", "0"}, defaults, error), BoardArgs::Version);
}

TEST(BoardArgs, RefusesBadValuesAndSaysWhy) {
    struct Case {
        std::vector<const char*> args;
        // A piece of the expected error, not all of it: some cases pin the wording with the range,
        // others just the refused value in its quotes.
        const char* said;
    };
    // Several cases sit one step past a limit, such as 256 for --com, or 4294967296 for --seed,
    // which would wrap to 0 in 32 bits. The row of nines does not fit 64 bits either.
    const Case cases[] = {
        {{"--com", "1.9"}, "--com takes a whole number from 1 to 255, not \"1.9\""},
        {{"--com", "0x10"}, "\"0x10\""},
        {{"--com", "1e1"}, "\"1e1\""},
        {{"--com", "-1"}, "\"-1\""},
        {{"--com", "+3"}, "\"+3\""},
        {{"--com", " 3"}, "\" 3\""},
        {{"--com", "3 "}, "\"3 \""},
        {{"--com", ""}, "\"\""},
        {{"--com", "0"}, "\"0\""},
        {{"--com", "256"}, "\"256\""},
        {{"--com", "99999999999999999999999"}, "\"99999999999999999999999\""},
        {{"--address", "1.5"}, "--address takes a whole number from 0 to 255, not \"1.5\""},
        {{"--address", "256"}, "\"256\""},
        {{"--seed", "4294967296"}, "--seed takes a whole number from 0 to 4294967295"},
        {{"--delay", "1.5"}, "--delay takes a whole number from 0 to 60000"},
        {{"--turnaround", "60001"}, "--turnaround takes a whole number from 0 to 60000"},
        {{"--turnaround", "5", "--delay", "6"}, "--turnaround and --delay are one setting"},
        {{"--corrupt", "1.5"}, "--corrupt takes a decimal number from 0 to 1, not \"1.5\""},
        {{"--corrupt", "nan"}, "\"nan\""},
        {{"--drop", "inf"}, "\"inf\""},
        {{"--drop", "-0.1"}, "\"-0.1\""},
        {{"--drop", "0x1p-1"}, "\"0x1p-1\""},
        {{"--drop", "1e"}, "\"1e\""},
        {{"--drop", "e5"}, "\"e5\""},
        {{"--drop", "."}, "\".\""},
        {{"--drop", "5%"}, "\"5%\""},
        {{"--noise", "-1"}, "--noise takes a decimal number from 0 to 10000000"},
        {{"--noise", "1e8"}, "\"1e8\""},
        {{"--noise", "961", "--line-rate"}, "at most 960 bytes a second"},
        {{"--collide"}, "--collide needs two boards at one address"},
        {{"--address", "1", "--address", "2", "--collide"}, "--collide needs two boards"},
        {{"--com"}, "--com needs a value"},
        {{"--address", "1", "--noise"}, "--noise needs a value"},
        {{"--log-requests"}, "--log-requests needs a file name"},
        {{"--log-requests", ""}, "--log-requests needs a file name"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"-c", "1"}, "unknown option -c"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const char* a : c.args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        // New for each case, so that text left by the case before cannot satisfy the search below.
        BoardOptions options;
        std::string error;
        EXPECT_EQ(Parse(c.args, options, error), BoardArgs::Bad);
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
}

}  // namespace
