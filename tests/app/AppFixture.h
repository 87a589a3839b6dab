#pragma once
// A main window in a folder of its own: its own current directory (for name.txt) and its own
// ports folder (for COM links), and a pseudo-terminal to play the board's side of the line.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>
#include <vector>

#include "app/TervoltDlg.h"
#include "link/RelayFrame.h"
#include "tests/support/PseudoTerminal.h"

// The board's end of a pseudo-terminal; the panel opens the other end by name.
class PtyPair {
public:
    PtyPair() {
        if (!m_pty.IsOpen()) ADD_FAILURE() << "openpty failed";
    }

    const std::string& SlaveName() const { return m_pty.SlaveName(); }

    void Write(const std::vector<std::uint8_t>& bytes) { ASSERT_TRUE(m_pty.Write(bytes)); }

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
        const std::vector<std::uint8_t> bytes = m_pty.ReadAvailable();
        m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
        return m_pending.size();
    }

    PseudoTerminal m_pty;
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

    // Destroys the window, as the application does when its modal loop has returned.
    void DestroyWindow() { m_window.reset(); }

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
