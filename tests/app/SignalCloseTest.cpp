// SIGTERM, SIGINT and SIGHUP end the panel as Esc does, so the port is unlocked on the way out.
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/SignalClose.h"
#include "tests/app/AppFixture.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

using PanelSignals = AppFixture;

TEST_F(PanelSignals, ASignalClosesTheOpenBoxesAndTheWindowAndThePortIsUnlocked) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        PtyPair pty;
        // The previous pass left COM1 pointing at its own terminal, and QFile::link does not
        // replace an existing link.
        std::filesystem::remove(std::string(std::getenv("XDG_CONFIG_HOME")) +
                                "/tervolt/ports/COM1");
        LinkComPort(1, pty.SlaveName());
        // Has to exist before the signal is raised, whose default action would end the whole test
        // program. A new one per pass lets Served() be compared with 1.
        CloseOnSignals closer;
        CTervoltDlg& dlg = Window();
        bool aboutShown = false;
        bool timedOut = false;
        // Runs only once dlg.exec() below is handling events.
        QTimer::singleShot(0, &dlg, [&] { QTest::mouseClick(dlg.PortButton(), Qt::LeftButton); });
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (aboutShown || dlg.Link().m_portOpen != 1) return;
            // Set before the box opens, so that no later tick opens it again.
            aboutShown = true;
            EXPECT_TRUE(ExclusiveFlag(pty.SlaveName()));
            // The signal comes while a nested modal loop (the About box) runs.
            QTimer::singleShot(50, [signal] { ::raise(signal); });
            dlg.OnSysCommand(ID_SYSMENU_ABOUT, 0);
        });
        watch.start(10);
        // A way out if the signal closes nothing. With `dlg` as its context the timer goes when
        // the window is destroyed, so it cannot fire into a later pass.
        QTimer::singleShot(20000, &dlg, [&] {
            timedOut = true;
            QApplication::closeAllWindows();
        });
        const int result = dlg.exec();
        watch.stop();
        EXPECT_FALSE(timedOut);
        EXPECT_TRUE(aboutShown);
        EXPECT_EQ(result, QDialog::Rejected);
        EXPECT_EQ(closer.Served(), 1);
        DestroyWindow();  // what the application does once the modal loop has returned
        EXPECT_FALSE(ExclusiveFlag(pty.SlaveName()));
    }
}

// SIGTERM is caught once the program has installed its handler (the kernel shows it).
bool CatchesSigterm(pid_t pid) {
    // SigCgt is a hexadecimal mask in which signal s is bit s - 1: SIGTERM is 15, so bit 14,
    // 0x4000, is tested.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

TEST_F(PanelSignals, ThePanelProgramEndsNormallyOnSigterm) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.emplace_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    // The pointers are taken once `env` is complete, since growing it could move the strings.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = TERVOLT_PANEL_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    using Clock = std::chrono::steady_clock;
    // One limit of 20 seconds covers both waits, for the handler and for the exit.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!CatchesSigterm(pid) && Clock::now() < deadline) QTest::qWait(20);
    // A SIGTERM sent before the handler is in place would kill the program by default, so without
    // a handler it gets SIGKILL.
    const bool caught = CatchesSigterm(pid);
    ::kill(pid, caught ? SIGTERM : SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        QTest::qWait(20);
    }
    // Checked only after waitpid has collected the child, so a failure here leaves no process
    // behind.
    ASSERT_TRUE(caught);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
