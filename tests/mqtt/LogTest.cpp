// Which stream counts as the journal's: only the one JOURNAL_STREAM names by device and inode.
#include <gtest/gtest.h>

#include "mqtt/Log.h"

namespace {

// Device and inode must both match, and the value must be exactly two plain decimal numbers with a
// colon between them. The rows with a blank, a sign or trailing text matter because strtoull and
// its kin would accept them, and the last row does not fit in 64 bits.
TEST(JournalStream, OnlyTheNamedDeviceAndInodeCount) {
    struct Case {
        const char* what;
        // nullptr stands for an unset variable, which is what getenv returns then.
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
        // Names the row in a failure message, as the loop runs all of them in one test.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(JournalStreamNames(c.value, 64769, 123456), c.journal);
    }
}

}  // namespace
