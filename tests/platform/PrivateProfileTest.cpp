#include "platform/PrivateProfile.h"

#include <string>

#include "tests/support/GbkText.h"
#include "tests/support/TempDirTest.h"

namespace {

struct Lookup {
    const char* what;
    std::string file;      // bytes of the profile file
    std::string section;   // code page 936
    std::string key;       // code page 936
    std::string expected;  // code page 936
    DWORD size = 64;
    const char* fallback = "dflt";
};

void PrintTo(const Lookup& c, std::ostream* os) { *os << c.what; }

class ProfileLookups : public TempDirTest, public ::testing::WithParamInterface<Lookup> {};

TEST_P(ProfileLookups, GiveTheValueOrTheDefault) {
    const Lookup& c = GetParam();
    WriteFile("profile.ini", c.file);
    std::string buffer(c.size + 8, '#');
    const DWORD count = GetPrivateProfileStringA(c.section.c_str(), c.key.c_str(), c.fallback,
                                                 buffer.data(), c.size, "profile.ini");
    EXPECT_EQ(count, c.expected.size());
    EXPECT_EQ(std::string(buffer.c_str()), c.expected);
    EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer";
}

const Lookup kLookups[] = {
    {"Plain", "[Board]\nName=pump\n", "Board", "Name", "pump"},
    {"NamesIgnoreAsciiCase", "[BOARD]\nname=pump\n", "board", "NAME", "pump"},
    {"BlanksAroundNamesAndValues", "  [ Board ]  \r\n \t Name \t=  two words \t\r\n", "Board",
     "Name", "two words"},
    {"OnePairOfDoubleQuotesRemoved", "[B]\nName=\"\"x\"\"\n", "B", "Name", "\"x\""},
    {"QuotesKeepInnerBlanks", "[B]\nName= \" x \" \n", "B", "Name", " x "},
    {"SingleQuotesRemoved", "[B]\nName='x'\n", "B", "Name", "x"},
    {"UnmatchedQuotesKept", "[B]\nName=\"x'\n", "B", "Name", "\"x'"},
    {"LoneQuoteKept", "[B]\nName=\"\n", "B", "Name", "\""},
    {"CommentLinesIgnored", "[B]\n;Name=old\n  ; Name=older\nName=new\n", "B", "Name", "new"},
    {"FirstKeyWins", "[B]\nName=one\nName=two\n", "B", "Name", "one"},
    {"FirstSectionWins", "[B]\nName=one\n[B]\nName=two\n", "B", "Name", "one"},
    {"KeyInARepeatedSection", "[B]\nOther=1\n[C]\nName=c\n[b]\nName=b2\n", "B", "Name", "b2"},
    {"KeyOfAnotherSection", "[C]\nName=c\n[B]\nOther=1\n", "B", "Name", "dflt"},
    {"KeyBeforeAnySection", "Name=x\n[B]\n", "B", "Name", "dflt"},
    {"EqualsSignInValue", "[B]\nName=a=b\n", "B", "Name", "a=b"},
    {"LineWithoutEqualsIgnored", "[B]\nName\nName=x\n", "B", "Name", "x"},
    {"EmptyValueIsNotTheDefault", "[B]\nName=\n", "B", "Name", ""},
    {"TextAfterTheBracketIgnored", "[B] ; note\nName=x\n", "B", "Name", "x"},
    {"NoSuchFile", "", "B", "Name", "dflt"},
    {"NoDefault", "", "B", "Name", "", 64, nullptr},
    // Code page 936: trail bytes 0x40..0x7E look like ASCII and must not be read as such.
    {"TrailByteIsNotCaseFolded", "[\x81\x41]\nK=v\n", "\x81\x61", "K", "dflt"},
    {"TrailByteMatchesItself", "[\x81\x41]\nK=v\n", "\x81\x41", "K", "v"},
    {"TrailByteThatIsABracket", "[\x81\x5d]\nK=v\n", "\x81\x5d", "K", "v"},
    // Cutting to the buffer, terminator included, at a whole character.
    {"CutToTheBuffer", "[B]\nName=abcdef\n", "B", "Name", "abc", 4},
    {"CutBeforeAHalfCharacter", "[B]\nName=a" GBK_BENG "\n", "B", "Name", "a", 3},
    {"WholeCharacterFits", "[B]\nName=a" GBK_BENG "\n", "B", "Name", "a" GBK_BENG, 4},
    // Short code page 936 text can be valid UTF-8 as well (水 is CB AE); it is then read as
    // UTF-8. A name file never is, for its section names (地址码 starts with B5).
    {"Cp936TextThatIsValidUtf8", "[B]\nName=" GBK_SHUI "\n", "B", "Name", "?"},
    {"OnlyTheTerminatorFits", "[B]\nName=abc\n", "B", "Name", "", 1},
    {"DefaultIsCutToo", "", "B", "Name", "d", 2},
    // A UTF-8 file answers in code page 936, its length counted in code page 936 bytes.
    {"Utf8File", "[地址码1]\n第1路名称=1号水泵\n", GBK_DIZHIMA "1", GBK_KEY("1"),
     "1" GBK_HAO GBK_SHUI GBK_BENG},
    {"Utf8FileWithBom", "\xEF\xBB\xBF[板]\n名=泵\n", "\xb0\xe5", "\xc3\xfb", GBK_BENG},
    {"Utf8CharacterOutsideCodePage936", "[B]\nName=a😀b\n", "B", "Name", "a?b"},
    {"Utf8FileCutInCodePage936Bytes", "[B]\nName=ab水水\n", "B", "Name", "ab", 4},
};

INSTANTIATE_TEST_SUITE_P(Table, ProfileLookups, ::testing::ValuesIn(kLookups),
                         [](const auto& info) { return std::string(info.param.what); });

using PrivateProfile = TempDirTest;

TEST_F(PrivateProfile, ZeroSizedBufferIsLeftAlone) {
    WriteFile("profile.ini", "[B]\nName=x\n");
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(GetPrivateProfileStringA("B", "Name", "", buffer, 0, "profile.ini"), 0u);
    EXPECT_EQ(buffer[0], '#');
}

TEST_F(PrivateProfile, NamesPastTheReadBoundAreNotSeen) {
    std::string text = "[B]\n";
    text += "Early=yes\n";
    const std::size_t lateStart = kPrivateProfileReadLimit - 6;
    while (text.size() + 18 <= lateStart) text += "Filler=0123456789\n";
    const std::size_t gap = lateStart - text.size();
    if (gap >= 2) text += ";" + std::string(gap - 2, 'x') + "\n";
    if (gap == 1) text += "\n";
    ASSERT_EQ(text.size(), lateStart);
    // This line straddles the bound: cut there, it would read as "Late=c".
    text += "Late=cut off here\n";
    WriteFile("profile.ini", text);
    char buffer[64];
    EXPECT_EQ(GetPrivateProfileStringA("B", "Early", "", buffer, sizeof buffer, "profile.ini"), 3u);
    EXPECT_EQ(GetPrivateProfileStringA("B", "Late", "none", buffer, sizeof buffer, "profile.ini"),
              4u);
    EXPECT_STREQ(buffer, "none");
}

}  // namespace
