// The settings text and the error box text.
#include <gtest/gtest.h>

#include <cerrno>

#include "serial/SerialPort.h"

namespace {

// Checks two texts of the serial port: the settings string it parses and the error message it
// composes. The settings tests compare each parsed field or expect a refusal. The error tests
// compare short messages whole and long ones by size, start and end. ValidUtf8 serves the long
// ones: it steps from lead byte to lead byte and so notices a character that was cut in two.
bool ValidUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the length: 0xE8 >> 4 is 14, so three bytes. A
        // continuation byte (0x80 to 0xBF) matches none and gives 0.
        const std::size_t len = c < 0x80         ? 1
                                : (c >> 5) == 6  ? 2
                                : (c >> 4) == 14 ? 3
                                : (c >> 3) == 30 ? 4
                                                 : 0;
        // The second test catches a last character whose remaining bytes were cut off.
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// The whole text has to match: a listed baud rate, parity, data and stop bits, and nothing after
// them.
TEST(CommSettingsText, ParsesWhatOpenPortComposes) {
    const struct {
        const char* text;
        bool ok;
        UINT baud;
        char parity;
        UINT data;
        UINT stop;
    } cases[] = {
        {"baud=9600 parity=N data=8 stop=1", true, 9600, 'N', 8, 1},
        {"baud=19200 parity=E data=7 stop=2", true, 19200, 'E', 7, 2},
        {"baud=12345 parity=N data=8 stop=1", false, 0, 0, 0, 0},
        {"baud=9600 parity=X data=8 stop=1", false, 0, 0, 0, 0},
        {"baud=9600 parity=N data=9 stop=1", false, 0, 0, 0, 0},
        {"baud=9600 parity=N data=8 stop=3", false, 0, 0, 0, 0},
        {"baud=9600 parity=N data=8 stop=1 junk", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CommSettings s;
        ASSERT_EQ(BuildCommSettings(c.text, s), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(s.baudRate, c.baud);
        EXPECT_EQ(s.parity, c.parity);
        EXPECT_EQ(s.dataBits, c.data);
        EXPECT_EQ(s.stopBits, c.stop);
    }
}

TEST(CommErrorText, QuotesTheCallTheSystemTextAndThePort) {
    EXPECT_EQ(
        ComposeCommErrorText("WriteFile()", SystemErrorText(EIO), 3),
        "WARNING:  WriteFile() Failed with the following error: \nInput/output error\nPort: 3\n");
    EXPECT_EQ(SystemErrorText(EACCES), "Permission denied");
    EXPECT_EQ(SystemErrorText(99999), "Unknown error 99999");
}

TEST(CommErrorText, ALongSystemTextIsCutToFitWithoutBreakingACharacter) {
    const std::string ascii(400, 'x');
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "\xe8\xae\xbe\xe5\xa4\x87";  // 设备, three bytes each
    // The extra "a" shifts the three-byte characters by one, so the cut meets them at another
    // point.
    for (const std::string& sys : {ascii, wide, std::string("a") + wide}) {
        const std::string text =
            ComposeCommErrorText("GetOverlappedResults() in WriteFile()", sys, 255);
        // The fixed parts take 93 bytes here, which leaves 106 of the 199 for the system text.
        // That is 35 wide characters (105 bytes), and a 36th would be split.
        EXPECT_LE(text.size(), 199u);
        EXPECT_GE(text.size(), 190u);  // cut no more than needed for a character
        EXPECT_TRUE(ValidUtf8(text));
        EXPECT_EQ(text.rfind("WARNING:  GetOverlappedResults() in WriteFile() Failed", 0), 0u);
        // The cut is made in the system text, so the port line after it survives whole.
        EXPECT_EQ(text.substr(text.size() - 10), "Port: 255\n");
    }
}

}  // namespace
