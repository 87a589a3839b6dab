#pragma once
// Ends the panel on SIGTERM, SIGINT and SIGHUP the way Esc does: every open dialog is
// rejected, the modal loops return and every destructor runs, so the port is unlocked and
// closed properly. A second signal while the first is still being served ends the program at
// once, as it would without this.
#include <QObject>

class QSocketNotifier;

class CloseOnSignals : public QObject {
public:
    CloseOnSignals();  // on the GUI thread, after the application object
    ~CloseOnSignals() override;
    CloseOnSignals(const CloseOnSignals&) = delete;
    CloseOnSignals& operator=(const CloseOnSignals&) = delete;

    // How many signals were served.
    int Served() const { return m_served; }

private:
    void OnSignal();

    int m_pipe[2] = {-1, -1};
    QSocketNotifier* m_notifier = nullptr;
    int m_served = 0;
};
