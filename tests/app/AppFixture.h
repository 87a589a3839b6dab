#pragma once
// A main window in a folder of its own: its own current directory (for name.txt) and its own
// ports folder (for COM links), and a pseudo-terminal to play the board's side of the line.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/TervoltDlg.h"
#include "link/RelayFrame.h"

// The board's end of a pseudo-terminal; the panel opens the other end by name.
class PtyPair {
public:
    PtyPair() {
        char name[256] = {};
        if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        m_slaveName = name;
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair() {
        if (m_master >= 0) close(m_master);
        if (m_slave >= 0) close(m_slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& SlaveName() const { return m_slaveName; }

    void Write(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The next 8 bytes the panel wrote, waiting at most `timeoutMs` while the GUI runs.
    std::optional<RelayFrame> ReadFrame(int timeoutMs) {
        if (!QTest::qWaitFor([&] { return Fill() >= 8; }, timeoutMs)) return std::nullopt;
        RelayFrame frame;
        std::copy(m_pending.begin(), m_pending.begin() + 8, frame.begin());
        m_pending.erase(m_pending.begin(), m_pending.begin() + 8);
        return frame;
    }

    // Drops what the panel wrote so far.
    void Drain() {
        Fill();
        m_pending.clear();
    }

private:
    std::size_t Fill() {
        std::uint8_t buffer[256];
        ssize_t n;
        while ((n = ::read(m_master, buffer, sizeof buffer)) > 0)
            m_pending.insert(m_pending.end(), buffer, buffer + n);
        return m_pending.size();
    }

    int m_master = -1;
    int m_slave = -1;  // held open so the line never hangs up under the panel
    std::string m_slaveName;
    std::vector<std::uint8_t> m_pending;
};

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.isValid());
        m_oldCwd = QDir::currentPath();
        QDir().mkpath(m_folder.filePath("work"));
        QDir().mkpath(m_folder.filePath("config/tervolt/ports"));
        ASSERT_TRUE(QDir::setCurrent(m_folder.filePath("work")));
        m_oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", m_folder.filePath("config").toUtf8());
    }

    void TearDown() override {
        m_window.reset();
        QDir::setCurrent(m_oldCwd);
        qputenv("XDG_CONFIG_HOME", m_oldConfig);
    }

    CTervoltDlg& Window() {
        if (!m_window) {
            m_window = std::make_unique<CTervoltDlg>();
            m_window->Create();
        }
        return *m_window;
    }

    void ShowAndActivate() {
        Window().show();
        Window().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&Window(), 2000));
    }

    void WriteNameFile(const char* utf8) {
        QFile file(QDir::current().filePath("name.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(utf8);
    }

    void LinkComPort(int n, const std::string& device) {
        const QString link = m_folder.filePath(QStringLiteral("config/tervolt/ports/COM%1").arg(n));
        ASSERT_TRUE(QFile::link(QString::fromStdString(device), link));
    }

    static void FeedBytes(CTervoltDlg& dlg, const std::vector<std::uint8_t>& bytes) {
        for (std::uint8_t b : bytes) dlg.WindowProc(WM_COMM_RXCHAR, b, 1);
    }

private:
    QTemporaryDir m_folder;
    QString m_oldCwd;
    QByteArray m_oldConfig;
    std::unique_ptr<CTervoltDlg> m_window;
};
