#include "app/SignalClose.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

volatile sig_atomic_t g_pending = 0;
int g_writeFd = -1;

void OnSignalHandler(int signal) {
    if (g_pending) {
        // The first one is not served yet (the GUI thread is stuck): end as without us.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    g_pending = 1;
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_writeFd, &byte, 1);
    errno = saved;
}

}  // namespace

CloseOnSignals::CloseOnSignals() {
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_pending = 0;
    g_writeFd = m_pipe[1];
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &CloseOnSignals::OnSignal);
    struct sigaction action {};
    action.sa_handler = OnSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

CloseOnSignals::~CloseOnSignals() {
    for (const int signal : kSignals) ::signal(signal, SIG_DFL);
    g_writeFd = -1;
    if (m_pipe[0] >= 0) ::close(m_pipe[0]);
    if (m_pipe[1] >= 0) ::close(m_pipe[1]);
}

void CloseOnSignals::OnSignal() {
    char bytes[16];
    while (::read(m_pipe[0], bytes, sizeof bytes) > 0) {
    }
    ++m_served;
    // Innermost first: each reject ends one modal loop (an error box, the About box, then the
    // main window), as Esc would.
    for (int guard = 0; guard < 32; ++guard) {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) break;
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }
    // A main window shown without a modal loop closes too.
    QApplication::closeAllWindows();
    g_pending = 0;
}
