/*
 * Checks how channels, bitmaps and durations typed by a user are read, and how channel sets are
 * printed. The parsers return a verdict, fill an out parameter on success and leave a message on
 * failure. Channel names are looked up through a caption function passed in by the caller, here a
 * small fixed table. Channel n is bit n - 1 of the mask throughout, and the last test feeds
 * printed lists back to the parser.
 */
#include <gtest/gtest.h>

#include "tests/support/CaseName.h"

#include "ctl/Channels.h"

using namespace std::chrono_literals;

namespace {

// Captions as name.txt might give them for one address.
std::string Caption(int channel) {
    // The table holds one case of each kind: 1 and 2 share a part of their names, 3 and 4 have the
    // same name and so cannot be told apart, 7 has a capital letter for the test of case, and the
    // rest have none.
    switch (channel) {
        case 1:
            return "1号水泵";
        case 2:
            return "2号水泵";
        case 3:
            return "备用";
        case 4:
            return "备用";
        case 7:
            return "Fan";
        default:
            return "";
    }
}

// `mask` counts for accepted texts, `errorHas` for refused ones.
struct ChannelsCase {
    const char* what;
    const char* text;
    bool ok;
    RelayBitmap mask;
    const char* errorHas = "";
};

class ChannelsCases : public ::testing::TestWithParam<ChannelsCase> {};

// For example "1,3,5-8" sets bits 0, 2 and 4 to 7, which is 0b11110101. Overlapping ranges just
// set the same bits again: "1-4,3-5" gives channels 1 to 5.
TEST_P(ChannelsCases, Parse) {
    const ChannelsCase& c = GetParam();
    ChannelChoice choice;
    std::string error;
    EXPECT_EQ(ParseChannels(c.text, Caption, choice, error), c.ok) << error;
    if (c.ok) {
        EXPECT_EQ(choice.mask, c.mask);
    } else {
        // Part of the message is enough. For an unknown caption that part is a line of the
        // suggestions: "水泵" occurs in the name of channel 1, so that one is offered, while "pump"
        // resembles none and the list goes on to channel 7.
        EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChannelsCases,
    ::testing::Values(ChannelsCase{"one", "5", true, 1u << 4},
                      ChannelsCase{"list and range", "1,3,5-8", true, 0b11110101},
                      ChannelsCase{"ends", "1,32", true, 0x80000001},
                      ChannelsCase{"overlap", "1-4,3-5", true, 0b11111},
                      ChannelsCase{"all", "all", true, 0xFFFFFFFF},
                      ChannelsCase{"ALL", "ALL", true, 0xFFFFFFFF},
                      ChannelsCase{"caption", "2号水泵", true, 0b10},
                      ChannelsCase{"ascii caption", "Fan", true, 1u << 6},
                      ChannelsCase{"channel 0", "0", false, 0, "channel 0 is out of range"},
                      ChannelsCase{"channel 33", "33", false, 0, "channel 33 is out of range"},
                      ChannelsCase{"huge number", "99999999999", false, 0, "out of range"},
                      ChannelsCase{"backwards range", "5-3", false, 0, "runs backwards"},
                      ChannelsCase{"empty item", "1,,2", false, 0, "empty item"},
                      ChannelsCase{"trailing comma", "1,", false, 0, "empty item"},
                      ChannelsCase{"open range", "5-", false, 0, "not a channel range"},
                      ChannelsCase{"double range", "1-2-3", false, 0, "not a channel range"},
                      ChannelsCase{"empty", "", false, 0, "no channels"},
                      ChannelsCase{"caption of two channels", "备用", false, 0, "several channels"},
                      ChannelsCase{"unknown caption lists near ones", "水泵", false, 0,
                                   "1  1号水泵"},
                      ChannelsCase{"unknown caption lists all", "pump", false, 0, "7  Fan"},
                      ChannelsCase{"a caption is matched whole, case and all", "fan", false, 0,
                                   "no channel is captioned \"fan\""}),
    CaseName{});

// A number or a caption is accepted here, but a range or "all" is not, although both are good
// input for ParseChannels().
TEST(Channels, OneChannel) {
    int channel = 0;
    std::string error;
    EXPECT_TRUE(ParseOneChannel("32", Caption, channel, error));
    EXPECT_EQ(channel, 32);
    EXPECT_TRUE(ParseOneChannel("Fan", Caption, channel, error));
    EXPECT_EQ(channel, 7);
    EXPECT_FALSE(ParseOneChannel("1-2", Caption, channel, error));
    EXPECT_FALSE(ParseOneChannel("all", Caption, channel, error));
    EXPECT_FALSE(ParseOneChannel("33", Caption, channel, error));
}

// A bitmap may be given as hex with a 0x prefix, as a channel list, or as "all" or "none". Without
// the prefix "ffff" is refused, and hex wider than 32 bits is refused and not cut down.
TEST(Channels, Bitmap) {
    struct {
        const char* text;
        bool ok;
        RelayBitmap bitmap;
    } cases[] = {
        {"0x0000ffff", true, 0xFFFF},
        {"0XFFFFFFFF", true, 0xFFFFFFFF},
        {"0x0", true, 0},
        {"1,3", true, 0b101},
        {"all", true, 0xFFFFFFFF},
        {"none", true, 0},  // as the text output prints an all-released board
        {"0x", false, 0},
        {"0xZZ", false, 0},
        {"0x1ffffffff", false, 0},
        {"ffff", false, 0},
        {"0x-1", false, 0},
        {"0x 1", false, 0},
    };
    for (const auto& c : cases) {
        // Starts as an odd value so that the rows expecting 0 prove that the parser really stored
        // a zero.
        RelayBitmap bitmap = 12345;
        std::string error;
        EXPECT_EQ(ParseBitmap(c.text, Caption, bitmap, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bitmap, c.bitmap) << c.text;
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

// The unit is required, the upper limit is one day (86400s passes, 86401s does not), and a
// fraction must come out in whole milliseconds: 0.001s is 1 ms, but 1.5ms is refused.
TEST(Channels, Durations) {
    struct {
        const char* text;
        bool ok;
        std::chrono::milliseconds ms;
    } cases[] = {
        {"500ms", true, 500ms},    {"1.5s", true, 1500ms},
        {"2min", true, 120000ms},  {"1h", true, 3600000ms},
        {"24h", true, 86400000ms}, {"0s", true, 0ms},
        {"0.001s", true, 1ms},     {"86400s", true, 86400000ms},
        {"86401s", false, {}},     {"25h", false, {}},
        {"500", false, {}},        {"1.5.5s", false, {}},
        {"ms", false, {}},         {"1.5ms", false, {}},
        {"-1s", false, {}},        {"1 s", false, {}},
        {"", false, {}},           {"1e3ms", false, {}},
        {".s", false, {}},
    };
    for (const auto& c : cases) {
        // A negative start value shows that "0s" really writes its zero.
        std::chrono::milliseconds ms{-1};
        std::string error;
        EXPECT_EQ(ParseDuration(c.text, ms, error), c.ok) << c.text << ": " << error;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
}

// Two neighbours are printed as "2,3", while the run from 5 to 8 becomes a range. An empty set is
// the word "none", not an empty string.
TEST(Channels, Formatting) {
    EXPECT_EQ(FormatChannelList(0), "none");
    EXPECT_EQ(FormatChannelList(0x80000001), "1,32");
    EXPECT_EQ(FormatChannelList(0b11110101), "1,3,5-8");
    EXPECT_EQ(FormatChannelList(0b110), "2,3");
    EXPECT_EQ(FormatChannelList(0xFFFFFFFF), "1-32");
    EXPECT_EQ(FormatBitmap(0xFFFF), "0x0000ffff");
    // What is printed parses back to the same channels.
    for (RelayBitmap b : {0x1u, 0x80000000u, 0xF0F0F0F0u, 0x12345678u, 0xFFFFFFFEu}) {
        ChannelChoice choice;
        std::string error;
        // Passing no caption function is allowed; printed lists consist of numbers and need no
        // names.
        ASSERT_TRUE(ParseChannels(FormatChannelList(b), nullptr, choice, error));
        EXPECT_EQ(choice.mask, b);
    }
}

}  // namespace
