// The channel with an owner on a Qt event loop: the QtMessageWindow and MessageBoxA stand-ins.
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <fstream>
#include <future>

#include "platform/MessageBox.h"
#include "platform/QtMessageWindow.h"
#include "serial/SerialPort.h"
#include "tests/serial/SerialFixture.h"

using namespace std::chrono_literals;

namespace {

// Runs the serial port and the message box with an owner that lives on a Qt event loop. Work for
// the window is queued from other threads and runs on the GUI thread once ProcessUntil or a modal
// box turns the loop; RecordingWindow keeps the bytes it is handed and counts calls on a wrong
// thread. A box blocks its caller until it is closed, so the box tests start a timer first, which
// reads and accepts the box from inside its own loop.
class RecordingWindow : public QtMessageWindow {
public:
    // `bytes` and `offGuiThread` have no lock: calls are expected on the GUI thread, which is also
    // where the tests read them.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (QThread::currentThread() != qApp->thread()) ++offGuiThread;
        if (message == WM_COMM_RXCHAR) bytes.push_back(static_cast<BYTE>(wParam));
        (void)lParam;
        return 0;
    }
    // Lets a test cut the window off from its queue while the object still exists.
    void Detach() { DetachFromWindowThread(); }
    std::vector<BYTE> bytes;
    int offGuiThread = 0;
};

// Runs the Qt event loop until `done` holds, checking after every batch of events.
bool ProcessUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // The time is looked at only between batches, so a handler that blocks is not cut short by
        // it.
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

using QtOwnerTest = SerialFixture;

TEST_F(QtOwnerTest, BytesAreHandledOnTheGuiThreadInOrder) {
    Pty& pty = MakePty(1);
    RecordingWindow window;
    CSerialPort port;
    ASSERT_TRUE(port.OpenPort(&window, 1, 9600, 'N', 8, 1, EV_RXCHAR, 512));
    ASSERT_TRUE(port.StartMonitor());
    const BYTE ping = 0xEE;
    port.WriteBytes(&ping, 1);
    // Once the ping has reached the far end, the port is known to serve the line, and the real
    // bytes can follow.
    ASSERT_EQ(pty.Read(1, 5s), std::vector<BYTE>{ping});
    std::vector<BYTE> sent(100);
    // The values run from 255 down to 156. They all differ, so a lost, repeated or swapped byte
    // shows, and all have the top bit set, so a stripped or sign-extended one shows too.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<BYTE>(255 - i);
    ASSERT_TRUE(pty.Write(sent));
    ASSERT_TRUE(ProcessUntil([&] { return window.bytes.size() == sent.size(); }, 5000));
    EXPECT_EQ(window.bytes, sent);
    EXPECT_EQ(window.offGuiThread, 0);
}

TEST_F(QtOwnerTest, TasksToADetachedWindowAreDroppedAndTheirSendersReleased) {
    RecordingWindow window;
    // Send waits for the window's answer, so it needs a thread of its own; this one has to stay
    // free to detach.
    HandOver handOver;
    auto result = std::async(std::launch::async,
                             [&] { return handOver.Send(&window, WM_COMM_RXCHAR, 1, 1); });
    // No events are processed here, so the task is queued and unrun, or not yet posted:
    // either way detaching drops it, and that releases the sender.
    window.Detach();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    // Empty means the message was never handled, which a sender can tell from the 0 that
    // WindowProc returns.
    EXPECT_FALSE(result.get().has_value());
    bool ran = false;
    // A task posted after detaching must be dropped as well, not only those queued before.
    window.PostToWindowThread([&] { ran = true; });
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(window.bytes.empty());
}

TEST(QtMessageBox, ShowsTheTextUnderItsCaptionFromTheGuiThreadAndFromAWorker) {
    struct Seen {
        QString title, text;
        QMessageBox::Icon icon;
    };
    // Copies of what was shown, as the boxes are gone by the time the checks run.
    std::vector<Seen> seen;
    // Reads and closes each box as soon as its modal loop runs.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen.push_back({box->windowTitle(), box->text(), box->icon()});
            box->accept();
        }
    });
    // Must run before the first box opens: MessageBoxA does not return until something closes the
    // box.
    closer.start(10);
    EXPECT_EQ(MessageBoxA(nullptr, "WARNING:  x\n\xe8\xae\xbe\xe5\xa4\x87\nPort: 1\n",
                          "Application Error", MB_ICONERROR | MB_OK),
              IDOK);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        MessageBoxA(nullptr, "from a worker", "Application Error", MB_ICONERROR | MB_OK);
        done = true;
    });
    // The worker's box needs this thread to turn the event loop, so joining at once would block
    // both. The result is asserted only after the join, because destroying a joinable std::thread
    // ends the program.
    const bool returned = ProcessUntil([&] { return done.load(); }, 5000);
    worker.join();
    ASSERT_TRUE(returned);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].title, "Application Error");
    EXPECT_EQ(seen[0].text, QString::fromUtf8("WARNING:  x\n设备\nPort: 1\n"));
    EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(seen[1].text, "from a worker");
}

TEST_F(QtOwnerTest, WithoutASinkAFailedCallShowsTheOwnersErrorBox) {
    const std::string plain = m_home + "/plain-file";  // opens, but is no terminal
    std::ofstream(plain) << "";
    Link(2, plain);
    RecordingWindow window;
    CSerialPort port;
    QStringList seen;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen << box->windowTitle() << box->text();
            EXPECT_EQ(box->icon(), QMessageBox::Critical);
            box->accept();
        }
    });
    // Started before the open, which would otherwise wait on its box without end.
    closer.start(10);
    // The open waits until the box is closed, then goes on as before.
    EXPECT_TRUE(port.OpenPort(&window, 2, 9600, 'N', 8, 1, EV_RXCHAR, 512));
    // Each box adds two entries, so comparing the whole list also shows that exactly one box
    // appeared.
    EXPECT_EQ(seen, QStringList({"Application Error",
                                 "WARNING:  GetCommState() Failed with the following error: \n"
                                 "Inappropriate ioctl for device\nPort: 2\n"}));
}

}  // namespace
