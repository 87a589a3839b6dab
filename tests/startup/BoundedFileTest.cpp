// The bounded reader: what it reads, what it refuses before opening, and that it never holds
// more than its limit, from a named file or from standard input.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "startup/BoundedFile.h"
#include "tests/support/TempDirTest.h"

namespace {

using Problem = BoundedFile::Problem;
// Small enough that 17 bytes are already too long; the expected "longer than 16 bytes" messages
// depend on this value.
constexpr std::size_t kLimit = 16;

// Lets a test swap descriptor 0 for a pipe, file or folder and puts the original back afterwards,
// since the whole test process shares that descriptor.
class BoundedFileTest : public TempDirTest {
protected:
    // Puts `fd` in the place of standard input until the test ends; takes `fd`.
    void StdinFrom(int fd) {
        ASSERT_GE(fd, 0);
        // Saved on the first call only: a test that swaps twice would otherwise save its own
        // replacement as the original.
        if (m_savedStdin < 0) m_savedStdin = ::dup(STDIN_FILENO);
        // Once `fd` is closed after the copy, descriptor 0 is the one reference left here, so
        // replacing it later really closes a pipe's read end.
        ASSERT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
        ::close(fd);
    }
    void RestoreStdin() {
        if (m_savedStdin < 0) return;
        ::dup2(m_savedStdin, STDIN_FILENO);
        ::close(m_savedStdin);
        // Makes a second call do nothing, as when a test restores early and TearDown runs
        // afterwards.
        m_savedStdin = -1;
    }
    void TearDown() override {
        RestoreStdin();
        TempDirTest::TearDown();
    }

    int m_savedStdin = -1;
};

TEST_F(BoundedFileTest, NamedFiles) {
    WriteFile("empty", "");
    WriteFile("full", std::string(kLimit, 'x'));
    WriteFile("over", std::string(kLimit + 1, 'x'));
    ASSERT_EQ(::mkdir("folder", 0700), 0);
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);  // nobody writes: an open would block for good
    const struct {
        const char* path;
        Problem problem;
        std::string content;
        const char* reason;
    } cases[] = {
        {"empty", Problem::None, "", ""},
        {"full", Problem::None, std::string(kLimit, 'x'), ""},
        {"over", Problem::TooLong, "", "longer than 16 bytes"},
        {"missing", Problem::CannotRead, "", "No such file or directory"},
        {"folder", Problem::NotRegular, "", "not a regular file (a folder)"},
        {"fifo", Problem::NotRegular, "", "not a regular file (a FIFO)"},
        {"/dev/zero", Problem::NotRegular, "", "not a regular file (a device)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const BoundedFile file = ReadBoundedFile(c.path, kLimit);
        EXPECT_EQ(file.problem, c.problem);
        EXPECT_EQ(file.Ok(), c.problem == Problem::None);
        // A refusal must leave the content empty, so a file that is too long yields no partial
        // text.
        EXPECT_EQ(file.content, c.content);
        EXPECT_EQ(file.reason, c.reason);
        EXPECT_EQ(file.name, c.path);
        if (!file.Ok()) {
            EXPECT_EQ(file.ErrorText(), std::string("cannot read ") + c.path + ": " + c.reason);
        } else {
            EXPECT_TRUE(S_ISREG(file.mode));
        }
    }
}

TEST_F(BoundedFileTest, AFileThatMayNotBeReadSaysSo) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    WriteFile("secret", "x");
    ASSERT_EQ(::chmod("secret", 0), 0);
    const BoundedFile file = ReadBoundedFile("secret", kLimit);
    EXPECT_EQ(file.problem, Problem::CannotRead);
    EXPECT_EQ(file.ErrorText(), "cannot read secret: Permission denied");
}

TEST_F(BoundedFileTest, ThePermissionBitsOfWhatWasReadAreKept) {
    WriteFile("pw", "p");
    ASSERT_EQ(::chmod("pw", 0640), 0);
    // The mode also carries the file type, which 07777 masks off before the comparison with 0640.
    EXPECT_EQ(ReadBoundedFile("pw", kLimit).mode & 07777, 0640u);
}

TEST_F(BoundedFileTest, StandardInputFromAPipeIsReadToItsEnd) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    StdinFrom(ends[0]);
    // Two writes can reach the reader as separate short reads, so it has to go on until end of
    // file, which comes when the writer closes its end. The 5 + 6 = 11 bytes stay under the limit.
    std::thread writer([w = ends[1]] {
        EXPECT_EQ(::write(w, "on 1\n", 5), 5);
        EXPECT_EQ(::write(w, "off 1\n", 6), 6);
        ::close(w);
    });
    const BoundedFile file = ReadBoundedFile("-", kLimit);
    writer.join();
    EXPECT_TRUE(file.Ok()) << file.ErrorText();
    EXPECT_EQ(file.content, "on 1\noff 1\n");
    EXPECT_EQ(file.name, "standard input");
}

TEST_F(BoundedFileTest, StandardInputThatNeverEndsIsCutAtTheLimit) {
    // As `yes | program -`: the writer goes on until the reader has gone.
    ::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    StdinFrom(ends[0]);
    std::thread writer([w = ends[1]] {
        // With SIGPIPE ignored, a write to a pipe without readers returns -1 and ends the loop
        // instead of killing the test program.
        while (::write(w, "y\n", 2) > 0) {
        }
        ::close(w);
    });
    const BoundedFile file = ReadBoundedFile("-", kLimit);
    // Has to precede the join: with the read end open and nobody reading, the writer would block
    // on a full pipe and never finish.
    RestoreStdin();  // the last read end closes: the writer ends
    writer.join();
    EXPECT_EQ(file.problem, Problem::TooLong);
    EXPECT_EQ(file.ErrorText(), "cannot read standard input: longer than 16 bytes");
    EXPECT_EQ(file.content, "");
}

TEST_F(BoundedFileTest, NoMoreThanOneByteBeyondTheLimitIsRead) {
    // A long regular file as standard input shows exactly how far the reader went.
    WriteFile("long", std::string(100 * kLimit, 'x'));
    StdinFrom(::open("long", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(ReadBoundedFile("-", kLimit).problem, Problem::TooLong);
    // The reader works on this same open file, so the offset shows what it took: 17 bytes of 1600.
    // The one extra byte is what tells a longer input from one of exactly 16.
    EXPECT_EQ(::lseek(STDIN_FILENO, 0, SEEK_CUR), static_cast<off_t>(kLimit + 1));

    // So does an endless device.
    StdinFrom(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(ReadBoundedFile("-", kLimit).problem, Problem::TooLong);
}

TEST_F(BoundedFileTest, StandardInputThatIsAFolderIsRefused) {
    StdinFrom(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const BoundedFile file = ReadBoundedFile("-", kLimit);
    EXPECT_EQ(file.problem, Problem::NotRegular);
    EXPECT_EQ(file.ErrorText(), "cannot read standard input: not a regular file (a folder)");
}

TEST(SizeText, AsPeopleReadIt) {
    EXPECT_EQ(SizeText(1 << 20), "1 MiB");
    EXPECT_EQ(SizeText(3 << 20), "3 MiB");
    EXPECT_EQ(SizeText(64 << 10), "64 KiB");
    // One byte over 1 MiB is no whole number of MiB or KiB, so the exact count is expected and not
    // a rounded one.
    EXPECT_EQ(SizeText((1 << 20) + 1), "1048577 bytes");
    EXPECT_EQ(SizeText(1), "1 byte");
}

}  // namespace
