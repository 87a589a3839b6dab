#include "names/ChannelNames.h"

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/GbkText.h"
#include "tests/support/TempDirTest.h"

namespace {

// A reload must not stall the window; sanitizers slow the scan several times over. The bound
// leaves room for a loaded machine (a Debug reload of the full bound takes about 0.5 s), yet an
// unbounded read of the 100 MB files below would take far longer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kReloadBound = std::chrono::seconds(8);
#else
constexpr auto kReloadBound = std::chrono::seconds(3);
#endif

using Captions = std::map<int, std::string>;  // channel -> caption; channels left out are empty

// The example name file in code page 936 and its UTF-8 twin.
// clang-format off
const std::string kExampleGbk = GBK_SECTION("1")
    GBK_KEY("1") "=1" GBK_HAO GBK_SHUI GBK_BENG "\n"
    GBK_KEY("2") "=2" GBK_HAO GBK_SHUI GBK_BENG "\n"
    GBK_KEY("32") "=" GBK_BEIYONG "\n"
    "\n"
    GBK_SECTION("2")
    GBK_KEY("1") "=" GBK_ZHAOMING "\n";
// clang-format on

const std::string kExampleUtf8 =
    "[地址码1]\n"
    "第1路名称=1号水泵\n"
    "第2路名称=2号水泵\n"
    "第32路名称=备用\n"
    "\n"
    "[地址码2]\n"
    "第1路名称=照明\n";

const Captions kAddress1 = {{1, "1号水泵"}, {2, "2号水泵"}, {32, "备用"}};
const Captions kAddress2 = {{1, "照明"}};

// Independent of the code under test: glibc's own UTF-8 decoder.
bool DecodesAsUtf8(const std::string& text) {
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string out(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    const bool ok = iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    return ok && inLeft == 0;
}

// Runs LoadChannelCaptions and checks that it sets channels 1..32 once each, in order.
Captions Load(int selectedIndex) {
    std::vector<int> order;
    Captions captions;
    LoadChannelCaptions(selectedIndex, [&](int channel, const std::string& caption) {
        order.push_back(channel);
        EXPECT_TRUE(DecodesAsUtf8(caption)) << "channel " << channel;
        if (!caption.empty()) captions[channel] = caption;
    });
    std::vector<int> expected;
    for (int n = 1; n <= 32; ++n) expected.push_back(n);
    EXPECT_EQ(order, expected);
    return captions;
}

int OpenFdCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

std::string WithCrLf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string WithoutLastLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string Repeat(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// ---- the example file, in every form a name.txt is written in ----

struct ExampleForm {
    const char* what;
    std::string bytes;
};

void PrintTo(const ExampleForm& c, std::ostream* os) { *os << c.what; }

class ExampleFile : public TempDirTest, public ::testing::WithParamInterface<ExampleForm> {};

TEST_P(ExampleFile, GivesTheExampleCaptions) {
    WriteFile("name.txt", GetParam().bytes);
    EXPECT_EQ(Load(1), kAddress1);
    EXPECT_EQ(Load(2), kAddress2);
    for (const int other : {0, 3, 31, 255}) EXPECT_EQ(Load(other), Captions{}) << other;
    EXPECT_EQ(GetChannelName(1, 32), "备用");
    EXPECT_EQ(GetChannelName(1, 3), "");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ExampleFile,
    ::testing::Values(ExampleForm{"GbkLf", kExampleGbk},
                      ExampleForm{"GbkCrLf", WithCrLf(kExampleGbk)},
                      ExampleForm{"GbkNoLastLineEnd", WithoutLastLineEnd(kExampleGbk)},
                      ExampleForm{"Utf8Lf", kExampleUtf8},
                      ExampleForm{"Utf8BomCrLf", "\xEF\xBB\xBF" + WithCrLf(kExampleUtf8)},
                      ExampleForm{"Utf8NoLastLineEnd", WithoutLastLineEnd(kExampleUtf8)}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- addresses and channels by number ----

using ChannelNames = TempDirTest;

TEST_F(ChannelNames, SectionAndKeyNamesHaveNoLeadingZeros) {
    // clang-format off
    WriteFile("name.txt",
              GBK_SECTION("0") GBK_KEY("5") "=" GBK_LING "\n"
              GBK_SECTION("255") GBK_KEY("5") "=" GBK_MO "\n"
              GBK_SECTION("01") GBK_KEY("5") "=wrong\n"
              GBK_SECTION("1") GBK_KEY("05") "=wrong\n");
    // clang-format on
    EXPECT_EQ(Load(0), (Captions{{5, "零"}}));
    EXPECT_EQ(Load(255), (Captions{{5, "末"}}));
    EXPECT_EQ(Load(1), Captions{});
    // The combo box index is cut to its low 8 bits: no selection (-1) is address 255.
    EXPECT_EQ(Load(-1), (Captions{{5, "末"}}));
    EXPECT_EQ(Load(256), (Captions{{5, "零"}}));
    EXPECT_EQ(GetChannelName(0, 5), "零");
    EXPECT_EQ(GetChannelName(255, 5), "末");
}

// ---- long values: at most 499 bytes in code page 936, cut at a whole character ----

struct LongValue {
    const char* what;
    std::string gbk;      // the value as stored in a code page 936 file
    std::string utf8;     // the same value in a UTF-8 file
    std::string caption;  // what the button shows
};

void PrintTo(const LongValue& c, std::ostream* os) { *os << c.what; }

class LongValues : public TempDirTest, public ::testing::WithParamInterface<LongValue> {};

TEST_P(LongValues, AreCutAtTheLastWholeCharacter) {
    const LongValue& v = GetParam();
    WriteFile("name.txt", GBK_SECTION("7") GBK_KEY("3") "=" + v.gbk + "\n");
    EXPECT_EQ(GetChannelName(7, 3), v.caption) << "code page 936 file";
    WriteFile("name.txt", "[地址码7]\n第3路名称=" + v.utf8 + "\n");
    EXPECT_EQ(GetChannelName(7, 3), v.caption) << "UTF-8 file";
}

INSTANTIATE_TEST_SUITE_P(
    SixHundredBytes, LongValues,
    ::testing::Values(
        // 2 + 598 bytes: byte 499 is the first half of a character, which is left out.
        LongValue{"HalfCharacterAtTheEnd", "ab" + Repeat(GBK_SHUI, 299), "ab" + Repeat("水", 299),
                  "ab" + Repeat("水", 248)},
        LongValue{"WholeCharacterAtTheEnd", "a" + Repeat(GBK_SHUI, 299) + "z",
                  "a" + Repeat("水", 299) + "z", "a" + Repeat("水", 249)},
        LongValue{"Ascii", std::string(600, 'x'), std::string(600, 'x'), std::string(499, 'x')}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- the file is read afresh for every lookup ----

TEST_F(ChannelNames, EditsShowAtTheNextSelection) {
    WriteFile("name.txt", kExampleGbk);
    EXPECT_EQ(Load(1), kAddress1);
    // clang-format off
    WriteFile("name.txt", GBK_SECTION("1") GBK_KEY("1") "=" GBK_BENG "\n"
                          GBK_KEY("32") "=" GBK_BEIYONG "\n");
    // clang-format on
    EXPECT_EQ(Load(2), Captions{});
    EXPECT_EQ(Load(1), (Captions{{1, "泵"}, {32, "备用"}}));
    ASSERT_EQ(unlink("name.txt"), 0);
    EXPECT_EQ(Load(1), Captions{});
}

TEST_F(ChannelNames, FileIsLookedForInTheCurrentDirectoryOfTheMoment) {
    ASSERT_EQ(mkdir("a", 0755), 0);
    ASSERT_EQ(mkdir("b", 0755), 0);
    WriteFile("a/name.txt", kExampleGbk);
    WriteFile("b/name.txt", "[地址码1]\n第4路名称=照明\n");

    ASSERT_EQ(chdir("a"), 0);
    EXPECT_EQ(GetNameFilePath(), Dir() + "/a/name.txt");
    EXPECT_EQ(Load(1), kAddress1);
    ASSERT_EQ(chdir("../b"), 0);
    EXPECT_EQ(GetNameFilePath(), Dir() + "/b/name.txt");
    EXPECT_EQ(Load(1), (Captions{{4, "照明"}}));
}

TEST_F(ChannelNames, RootGetsASeparatorAddedAndNoneRemoved) {
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(GetNameFilePath(), "//name.txt");
}

TEST_F(ChannelNames, DirectoryLongerThanFiveHundredCharactersIsUsed) {
    const std::string part(120, 'd');
    std::string path = Dir();
    for (int i = 0; i < 5; ++i) {
        path += "/" + part;
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    ASSERT_GT(path.size(), 600u);
    WriteFile(path + "/name.txt", kExampleUtf8);
    ASSERT_EQ(chdir(path.c_str()), 0);
    EXPECT_EQ(GetNameFilePath(), path + "/name.txt");
    EXPECT_EQ(Load(2), kAddress2);
}

TEST_F(ChannelNames, RemovedCurrentDirectoryGivesEmptyCaptions) {
    ASSERT_EQ(mkdir("gone", 0755), 0);
    WriteFile("gone/name.txt", kExampleGbk);
    ASSERT_EQ(chdir("gone"), 0);
    ASSERT_EQ(unlink("name.txt"), 0);
    ASSERT_EQ(rmdir((Dir() + "/gone").c_str()), 0);
    EXPECT_EQ(GetNameFilePath(), "name.txt");
    EXPECT_EQ(Load(1), Captions{});
}

// ---- bad input: empty captions or what decodes, never a crash or a hang ----

std::string PseudoRandomBytes(std::size_t count) {
    std::mt19937 generator(20240605);
    std::string out(count, '\0');
    for (char& c : out) c = static_cast<char>(generator() & 0xFF);
    return out;
}

struct BadInput {
    const char* what;
    void (*make)();  // creates name.txt in the current directory
    Captions address1;
    bool needsUnprivileged = false;
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.what; }

void Write(std::string_view bytes) {
    std::ofstream out("name.txt", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// clang-format off
const BadInput kBadInputs[] = {
    {"NoFile", [] {}, {}},
    {"UnreadableFile",
     [] {
         Write(kExampleGbk);
         chmod("name.txt", 0);
     },
     {}, true},
    {"FolderNamedNameTxt", [] { mkdir("name.txt", 0755); }, {}},
    {"FifoNamedNameTxt", [] { mkfifo("name.txt", 0644); }, {}},
    {"DanglingSymlink", [] { (void)symlink("nowhere.txt", "name.txt"); }, {}},
    {"OnlyBinaryBytes", [] { Write(PseudoRandomBytes(64 * 1024)); }, {}},
    {"BinaryBytesBeforeTheNames", [] { Write(PseudoRandomBytes(64 * 1024) + "\n" + kExampleGbk); },
     kAddress1},
    {"NulBytes",
     [] {
         Write(std::string(GBK_SECTION("1") GBK_KEY("1") "=ab") + '\0' + "cd\n" +
               std::string(3, '\0') + "\n" GBK_KEY("2") "=" GBK_BENG "\n");
     },
     {{1, "ab"}, {2, "泵"}}},
    {"InvalidGbkSequences",
     [] { Write(GBK_SECTION("1") GBK_KEY("1") "=A\x81 B\xff\n" GBK_KEY("2") "=" GBK_BENG "\x81\n"); },
     {{1, "A\uFFFD B\uFFFD"}, {2, "泵\uFFFD"}}},
    {"InvalidUtf8AfterABom", [] { Write("\xEF\xBB\xBF[地址码1]\n第1路名称=泵\xff泵\n"); },
     {{1, "泵?泵"}}},
    // Without a byte order mark one bad byte makes the whole file code page 936, where the
    // UTF-8 names match nothing.
    {"InvalidUtf8WithoutBom", [] { Write("[地址码1]\n第1路名称=泵\xff泵\n"); }, {}},
    {"VeryLongLine",
     [] { Write("[地址码1]\n第1路名称=" + std::string(300000, 'x') + "\n第2路名称=泵\n"); },
     {{1, std::string(499, 'x')}, {2, "泵"}}},
    {"OnlyLineEnds", [] { Write(std::string(100000, '\n')); }, {}},
    {"SectionLineWithoutNames", [] { Write("[地址码1]"); }, {}},
};
// clang-format on

class BadInputs : public TempDirTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputs, GiveEmptyCaptionsOrWhatDecodes) {
    const BadInput& c = GetParam();
    if (c.needsUnprivileged && geteuid() == 0) GTEST_SKIP() << "root reads any file";
    c.make();
    const int fds = OpenFdCount();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Load(1), c.address1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kReloadBound);
    EXPECT_EQ(OpenFdCount(), fds) << "a descriptor was left open";
}

INSTANTIATE_TEST_SUITE_P(Table, BadInputs, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- a very large file: only its first MiB is read, and a reload stays quick ----

TEST_F(ChannelNames, HugeFileIsReadOnlyAsFarAsTheBound) {
    constexpr off_t kHuge = off_t{100} << 20;
    // The names first, then 100 MB of NUL bytes (sparse).
    WriteFile("name.txt", kExampleGbk);
    ASSERT_EQ(truncate("name.txt", kHuge), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Load(1), kAddress1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kReloadBound);

    // The slowest file to scan: the bound filled with lines of the selected section that
    // name no channel it asks for; the names come after the bound and are not seen.
    std::string lines = "[地址码1]\n";
    while (lines.size() < (std::size_t{2} << 20)) lines += "第99路名称=一段不被使用的名称\n";
    lines += "第1路名称=太远了\n";
    WriteFile("name.txt", lines);
    ASSERT_EQ(truncate("name.txt", kHuge), 0);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(Load(1), Captions{});
    EXPECT_LT(std::chrono::steady_clock::now() - start, kReloadBound);
}

}  // namespace
