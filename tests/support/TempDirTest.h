#pragma once
// A fixture that runs each test inside a fresh temporary directory and restores the
// previous current directory afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tervolt-names-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_savedCwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_savedCwd, 0);
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
    }

    void TearDown() override {
        if (m_savedCwd >= 0) {
            EXPECT_EQ(fchdir(m_savedCwd), 0);
            close(m_savedCwd);
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // Writes `bytes` as they are to `path` (relative to the temporary directory when relative).
    static void WriteFile(const std::string& path, std::string_view bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << path;
    }

    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
    int m_savedCwd = -1;
};
