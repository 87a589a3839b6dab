/*
 * Hands short sequence texts to ParseSequence and compares what comes out: a tree of SequenceStep
 * in which a repeat owns its inner steps, or a message that begins with the line at fault. One
 * long text covers forms that parse, a table covers texts that are refused, and Caption stands for
 * the lookup that ties a name to a channel. The checks index into the result, so a fatal size
 * check comes before them.
 */
#include <gtest/gtest.h>

#include "tests/support/CaseName.h"

#include "ctl/Sequence.h"

using namespace std::chrono_literals;
using Kind = SequenceStep::Kind;

namespace {

// Channel 9 alone has a caption, so a step that names it must give bit 8: channels count from 1,
// bits from 0.
std::string Caption(int channel) { return channel == 9 ? "报警灯" : ""; }

TEST(Sequence, AGoodFile) {
    const std::string file =
        "# rig 4 burn-in\n"
        "on 1-4\r\n"
        "\n"
        "  repeat 10   # ten cycles\n"
        "    pulse 3 500ms\n"
        "    pulse 报警灯 1.5s invert\n"
        "    repeat 2\n"
        "      toggle 5\n"
        "    end\n"
        "    wait 1.5s\n"
        "    cycle 7 2s\n"
        "  end\n"
        "expect 1-4 on\n"
        "expect 5 off\n"
        "set 0x0000000f\n"
        "off all";  // no line end at the last line
    std::vector<SequenceStep> steps;
    std::string error;
    ASSERT_TRUE(ParseSequence(file, Caption, steps, error)) << error;
    // On, repeat, two expects, set and off: the inner steps are counted in their repeat's body,
    // and `end` makes no step.
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[0].kind, Kind::On);
    EXPECT_EQ(steps[0].line, 2);
    EXPECT_EQ(steps[0].channels.mask, 0xFu);
    EXPECT_EQ(steps[0].text, "on 1-4");
    const SequenceStep& repeat = steps[1];
    EXPECT_EQ(repeat.kind, Kind::Repeat);
    EXPECT_EQ(repeat.count, 10);
    EXPECT_EQ(repeat.line, 4);
    ASSERT_EQ(repeat.body.size(), 5u);
    EXPECT_EQ(repeat.body[0].kind, Kind::Pulse);
    EXPECT_EQ(repeat.body[0].duration, 500ms);
    EXPECT_FALSE(repeat.body[0].invert);
    EXPECT_EQ(repeat.body[1].channels.mask, 1u << 8);
    EXPECT_EQ(repeat.body[1].duration, 1500ms);
    EXPECT_TRUE(repeat.body[1].invert);
    ASSERT_EQ(repeat.body[2].body.size(), 1u);
    EXPECT_EQ(repeat.body[2].body[0].kind, Kind::Toggle);
    EXPECT_EQ(repeat.body[3].kind, Kind::Wait);
    EXPECT_EQ(repeat.body[4].kind, Kind::Pulse);
    EXPECT_TRUE(repeat.body[4].invert) << "cycle: off, wait, on";
    EXPECT_EQ(repeat.body[4].duration, 2s);
    EXPECT_EQ(steps[2].kind, Kind::Expect);
    EXPECT_TRUE(steps[2].expectOn);
    EXPECT_FALSE(steps[3].expectOn);
    EXPECT_EQ(steps[3].line, 14);
    EXPECT_EQ(steps[4].bitmap, 0xFu);
    EXPECT_TRUE(steps[5].channels.all);
}

// The byte 0xB1 cannot begin a UTF-8 character, so the text has to be recognised as another
// encoding before the caption can match.
TEST(Sequence, GbkFileIsReadLikeNameTxt) {
    std::vector<SequenceStep> steps;
    std::string error;
    // "on 报警灯" in code page 936.
    ASSERT_TRUE(ParseSequence("on \xB1\xA8\xBE\xAF\xB5\xC6\n", Caption, steps, error)) << error;
    EXPECT_EQ(steps.at(0).channels.mask, 1u << 8);
}

struct BadCase {
    const char* what;
    const char* file;
    const char* error;  // the start of the message: the line, then what is wrong
};

class BadFiles : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadFiles, NameTheLine) {
    std::vector<SequenceStep> steps;
    std::string error;
    EXPECT_FALSE(ParseSequence(GetParam().file, Caption, steps, error));
    // With position 0, rfind can match only at the very start, so this is a starts-with check; the
    // words after the prefix are free to change.
    EXPECT_EQ(error.rfind(GetParam().error, 0), 0u) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadFiles,
    ::testing::Values(
        BadCase{"unknown step", "on 1\nfrobnicate 2\n", "2: unknown step"},
        BadCase{"bad channel late in the file", "on 1\nwait 1s\n\noff 33\n",
                "4: channel 33 is out of range"},
        BadCase{"pulse without unit", "pulse 3 500\n", "1: \"500\" is not a duration"},
        BadCase{"pulse of 0", "pulse 3 0ms\n", "1: a pulse must last"},
        BadCase{"pulse beyond a day", "pulse 3 25h\n", "1: duration 25h is longer"},
        BadCase{"pulse without channel", "pulse 500ms\n", "1: pulse needs"},
        BadCase{"unknown word after a pulse", "pulse 1 10ms inverted\n",
                "1: \"inverted\" after the duration: only invert may follow it"},
        BadCase{"cycle takes no invert", "cycle 1 10ms invert\n",
                "1: \"invert\" after the duration: nothing may follow it"},
        BadCase{"cycle without duration", "cycle 4\n", "1: cycle needs channels and a duration"},
        BadCase{"expect without state", "expect 1-4\n", "1: expect needs"},
        BadCase{"expect bad state", "expect 1 maybe\n", "1: expect needs"},
        BadCase{"repeat without end", "on 1\nrepeat 3\non 2\n", "2: repeat without end"},
        BadCase{"end without repeat", "on 1\nend\n", "2: end without repeat"},
        BadCase{"repeat 0", "repeat 0\nend\n", "1: repeat needs a count"},
        BadCase{"repeat junk", "repeat x\nend\n", "1: repeat needs a count"},
        BadCase{"wait without unit", "wait 3\n", "1: \"3\" is not a duration"},
        BadCase{"set not hex", "set 0xZZ\n", "1: bitmap \"0xZZ\""},
        BadCase{"unknown caption", "on 水泵\n", "1: no channel is captioned"},
        BadCase{"empty channel list item", "on 1,,2\n", "1: empty item"}),
    CaseName{});

TEST(Sequence, EmptyFileIsNoSteps) {
    // One step is there beforehand, to show that parsing replaces what the vector held.
    std::vector<SequenceStep> steps{SequenceStep{}};
    std::string error;
    EXPECT_TRUE(ParseSequence("# nothing\n\n", Caption, steps, error));
    EXPECT_TRUE(steps.empty());
}

}  // namespace
