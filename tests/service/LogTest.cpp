// Which stream counts as the journal's: only the one JOURNAL_STREAM names by device and inode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "service/Log.h"

namespace {

TEST(JournalStream, OnlyTheNamedDeviceAndInodeCount) {
    struct Case {
        const char* what;
        const char* value;
        bool journal;
    };
    // The stream is device 64769, inode 123456.
    // clang-format off
    const Case cases[] = {
        {"the stream itself",             "64769:123456",  true},
        {"another inode (inherited)",     "64769:123457",  false},
        {"another device",                "8:123456",      false},
        {"unset",                         nullptr,         false},
        {"empty",                         "",              false},
        {"no inode",                      "64769:",        false},
        {"no device",                     ":123456",       false},
        {"no colon",                      "64769123456",   false},
        {"trailing text",                 "64769:123456x", false},
        {"blank before",                  " 64769:123456", false},
        {"sign",                          "+64769:123456", false},
        {"too large",                     "64769:99999999999999999999999", false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(JournalStreamNames(c.value, 64769, 123456), c.journal);
    }
}

// What LogLine writes to standard error for `message`, journal or not.
std::string Logged(bool journal, const char* message) {
    char path[] = "/tmp/tervolt-log-XXXXXX";
    const int file = mkstemp(path);
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(file, 2);
    SetLogForJournal(journal);
    LOG_WARNING("%s", message);
    SetLogForJournal(false);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    unlink(path);
    return text;
}

// A reason and what to do, on lines of their own: each line a journal entry with its
// priority, or indented under the first on a terminal; never run together.
TEST(LogLine, AMessageOfSeveralLinesStaysLaidOut) {
    const char* message = "cannot open /dev/ttyUSB0: Permission denied\n  step one\n  step two\n";
    EXPECT_EQ(Logged(true, message),
              "<4>cannot open /dev/ttyUSB0: Permission denied\n<4>  step one\n<4>  step two\n");
    EXPECT_TRUE(std::regex_match(
        Logged(false, message),
        std::regex("[0-9-]{10} [0-9:]{8} warning: cannot open /dev/ttyUSB0: Permission denied\n"
                   "    step one\n    step two\n")))
        << Logged(false, message);
    EXPECT_EQ(Logged(true, "one line"), "<4>one line\n");
}

}  // namespace
