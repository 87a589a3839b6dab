/*
 * Runs one serial line for an owner window: OpenPort prepares three eventfds, a send buffer and
 * the descriptor, and StartMonitor starts a thread that sleeps in poll on them. Received bytes go
 * one by one through the hand-over to the owner; bytes to send wait in a shared buffer that
 * WriteBytes fills and the thread copies out. Failed calls end in ReportCommError, which shows
 * their text by way of the owner's thread. OpenPort comes before StartMonitor and WriteBytes, and
 * the thread is joined before its events or the port are closed, since it polls them without a
 * lock.
 */
#include "serial/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Trace.h"
#include "serial/ComPortNames.h"

namespace {

// Windows-style assertion that names the broken precondition, in every build.
#define SERIAL_ASSERT(expr, text)                                                            \
    do {                                                                                     \
        if (!(expr)) {                                                                       \
            std::fprintf(stderr, "%s:%d: assertion failed: %s\n", __FILE__, __LINE__, text); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

constexpr const char* kErrorCaption = "Application Error";
constexpr std::size_t kErrorTextBuffer = 200;
constexpr int kCommTimeoutMs = 1000;

// One flag per thread: MonitorThread sets its own copy, and ReportCommError reads it to choose
// between a hand-over and a direct call.
thread_local bool t_onMonitorThread = false;

void SignalEvent(int fd) {
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void ResetEvent(int fd) {
    std::uint64_t value;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Cuts `text` to at most `size` bytes without splitting a UTF-8 sequence.
void CutUtf8(std::string& text, std::size_t size) {
    if (text.size() <= size) return;
    // A byte of the form 10xxxxxx at the cut means that the cut falls inside a character, so it
    // moves back to the lead byte, which goes too: "a" plus a two-byte character, cut to 2 bytes,
    // leaves 1.
    std::size_t end = size;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}

}  // namespace

// Composes once, and if the text passes 199 bytes shortens the system's part by the excess and
// composes again. For ReadFile() on port 3 the other parts take 64 bytes, so a system text of 150
// gives 214, is cut by 15 to 135, and the result is 199.
std::string ComposeCommErrorText(const std::string& operation, const std::string& systemText,
                                 UINT portNumber) {
    const auto compose = [&](const std::string& sys) {
        char buffer[512];
        const int n = std::snprintf(
            buffer, sizeof buffer, "WARNING:  %s Failed with the following error: \n%s\nPort: %u\n",
            operation.c_str(), sys.c_str(), portNumber);
        return std::string(buffer, static_cast<std::size_t>(std::max(n, 0)) < sizeof buffer
                                       ? static_cast<std::size_t>(std::max(n, 0))
                                       : sizeof buffer - 1);
    };
    const std::size_t limit = kErrorTextBuffer - 1;
    std::string sys = systemText;
    CutUtf8(sys, 256);
    std::string text = compose(sys);
    if (text.size() > limit) {
        // Shorten the system's text first, so the operation and the port stay readable.
        const std::size_t excess = text.size() - limit;
        CutUtf8(sys, sys.size() > excess ? sys.size() - excess : 0);
        text = compose(sys);
        CutUtf8(text, limit);
    }
    return text;
}

CSerialPort::CSerialPort() = default;

// The thread goes first, because it still reads the descriptor and the events that the next two
// calls close.
CSerialPort::~CSerialPort() {
    StopMonitorThread();
    Trace(TraceArea::Serial, "Thread ended\n");
    ClosePortHandle();
    CloseEvents();
}

// Has to reach the thread wherever it waits: the condition variable for a suspended one, the stop
// event for one in poll (also the poll inside WritePending), m_bStopping for the read loop, and
// Cancel for a hand-over. Leaving one out could make join wait forever. The stop event is not read
// back, so it stays set until CloseEvents.
void CSerialPort::StopMonitorThread() {
    if (!m_pMonitorThread.joinable()) return;
    {
        std::lock_guard lock(m_controlMutex);
        m_bStopRequested = true;
    }
    m_bStopping = true;
    m_controlChanged.notify_all();
    SignalEvent(m_hStopEvent);
    // The thread may be waiting for this very thread in a hand-over or an error box.
    m_handOver.Cancel();
    m_pMonitorThread.join();
}

void CSerialPort::CloseEvents() {
    CloseFd(m_hStopEvent);
    CloseFd(m_hSendEvent);
    CloseFd(m_hControlEvent);
}

void CSerialPort::ClosePortHandle() {
    if (m_hComm > 0) CloseExclusive(m_hComm);
}

void CSerialPort::SetErrorSink(ErrorSink sink) { m_errorSink = std::move(sink); }

// Gives up the old thread, events and port before trying the new one, so a failed call leaves no
// earlier line in service. The thread is joined before m_csPort is taken: it needs that lock for
// its own reads and writes, and joining with the lock held could deadlock.
BOOL CSerialPort::OpenPort(MessageWindow* pPortOwner, UINT portnr, UINT baudRate, char parity,
                           UINT dataBits, UINT stopBits, DWORD eventMask, UINT sendBufferSize) {
    SERIAL_ASSERT(portnr > 0, "portnr > 0");
    SERIAL_ASSERT(pPortOwner != NULL, "pPortOwner != NULL");

    const int eventError = ResetChannel(pPortOwner, portnr, eventMask, sendBufferSize);

    std::lock_guard lock(m_csPort);
    if (m_hComm != kNoPort) {
        ClosePortHandle();
        m_hComm = kNoPort;
    }
    char settingsText[80];
    std::snprintf(settingsText, sizeof settingsText, "baud=%u parity=%c data=%u stop=%u", baudRate,
                  parity, dataBits, stopBits);
    if (eventError != 0) {
        m_hComm = kInvalidPort;
        m_devicePath.clear();
        m_lastOpenFailure = DescribeOpenFailure("COM" + std::to_string(portnr), "", eventError);
        return FALSE;
    }
    if (!OpenDevice(portnr)) return FALSE;

    ConfigurePort(settingsText);
    ::tcflush(m_hComm, TCIOFLUSH);
    Trace(TraceArea::Serial,
          "Initialisation for communicationport %u completed.\nUse Startmonitor to communicate.\n",
          portnr);
    return TRUE;
}

// Joins the old thread before closing the events it polls. New eventfds start at zero, which also
// clears the stop signal of the last run; one left set would end the next thread at once.
int CSerialPort::ResetChannel(MessageWindow* pPortOwner, UINT portnr, DWORD eventMask,
                              UINT sendBufferSize) {
    if (m_pMonitorThread.joinable()) {
        StopMonitorThread();
        Trace(TraceArea::Serial, "Thread ended\n");
    }

    CloseEvents();
    m_hSendEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_hStopEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_hControlEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const bool eventsMade = m_hSendEvent >= 0 && m_hStopEvent >= 0 && m_hControlEvent >= 0;
    const int eventError = eventsMade ? 0 : errno;

    m_pOwnerWnd = pPortOwner;
    {
        std::lock_guard lock(m_sendMutex);
        m_pSendBuffer.reset(new BYTE[sendBufferSize > 0 ? sendBufferSize : 1]);
        m_nSendBufferSize = sendBufferSize;
        m_nSendLength = 0;
    }
    m_nPortNumber = portnr;
    m_dwEventMask = eventMask;
    m_bLineGone = false;
    return eventError;
}

BOOL CSerialPort::OpenDevice(UINT portnr) {
    const ComPortTarget target = ResolveComPort(portnr);
    m_devicePath = target.device;
    m_lastOpenFailure = {};
    const std::string port = "COM" + std::to_string(portnr);
    if (target.device.empty()) {
        m_hComm = kInvalidPort;
        m_lastOpenFailure = target.deadBoard ? DescribeDeadBoardLink(port, target.linkTarget)
                                             : DescribeOpenFailure(port, target.device, ENOENT);
        return FALSE;
    }
    int error = 0;
    const int fd = OpenExclusive(target.device, error);
    if (fd < 0) {
        m_hComm = kInvalidPort;
        m_lastOpenFailure = DescribeOpenFailure(port, target.device, error);
        return FALSE;
    }
    m_hComm = fd;
    return TRUE;
}

BOOL CSerialPort::ConfigurePort(const char* settingsText) {
    // SetCommTimeouts and SetCommMask only record what the monitor thread obeys.
    m_timeouts.writeTotalTimeoutMultiplier = kCommTimeoutMs;
    m_timeouts.writeTotalTimeoutConstant = kCommTimeoutMs;

    termios tio{};
    if (!ReadLineSettings(m_hComm, tio)) {
        ReportCommError("GetCommState()", errno);
        return FALSE;
    }
    CommSettings settings;
    if (!BuildCommSettings(settingsText, settings)) {
        ReportCommError("BuildCommDCB()", EINVAL);
        return FALSE;
    }
    m_portDcb = settings;
    if (const int error = ApplyLineSettings(m_hComm, tio, settings)) {
        ReportCommError("SetCommState()", error);
        return FALSE;
    }
    return TRUE;
}

BOOL CSerialPort::StartMonitor() {
    // Without OpenPort there is nothing to stop it with; a second thread would race the first.
    if (m_hStopEvent < 0 || m_pMonitorThread.joinable()) return FALSE;
    {
        // The stop flags and the cancelled hand-over are put back before the thread exists;
        // otherwise the new thread could act on what the last stop left behind.
        std::lock_guard lock(m_controlMutex);
        m_bStopRequested = false;
        m_bSuspended = false;
    }
    m_bStopping = false;
    m_handOver.Reset();
    try {
        m_pMonitorThread = std::thread([this] { MonitorThread(); });
    } catch (const std::system_error&) {
        return FALSE;
    }
    Trace(TraceArea::Serial, "Thread started\n");
    return TRUE;
}

BOOL CSerialPort::SuspendMonitor() {
    if (!m_pMonitorThread.joinable()) return FALSE;
    {
        std::lock_guard lock(m_controlMutex);
        // The flag is set before the event: the other way round, the thread could use up the
        // wake-up, find nothing to obey and go back to poll.
        m_bSuspended = true;
    }
    SignalEvent(m_hControlEvent);
    Trace(TraceArea::Serial, "Thread suspended\n");
    return TRUE;
}

BOOL CSerialPort::ResumeMonitor() {
    if (!m_pMonitorThread.joinable()) return FALSE;
    {
        std::lock_guard lock(m_controlMutex);
        m_bSuspended = false;
    }
    m_controlChanged.notify_all();
    Trace(TraceArea::Serial, "Thread resumed\n");
    return TRUE;
}

// Hands over one message and returns without waiting for it to be written. The buffer is a single
// slot and not a queue: a second call before the thread has made its copy replaces the first
// message.
void CSerialPort::WriteBytes(const BYTE* data, UINT length) {
    SERIAL_ASSERT(m_hComm != kNoPort, "m_hComm != 0");
    // Writing past the buffer would corrupt the heap.
    SERIAL_ASSERT(length <= m_nSendBufferSize, "length <= m_nSendBufferSize");
    {
        std::lock_guard lock(m_sendMutex);
        m_nSendLength = length;
        if (length > 0) std::memcpy(m_pSendBuffer.get(), data, length);
    }
    SignalEvent(m_hSendEvent);
}

// Each round serves one source in a fixed order: stop, control, line, send. With bytes and a send
// request both ready, the line is read first and the request stays signalled for a later round.
void CSerialPort::MonitorThread() {
    t_onMonitorThread = true;
    ::pthread_setname_np(::pthread_self(), "tervolt-serial");
    m_bMonitorAlive = TRUE;
    if (m_hComm > 0) ::tcflush(m_hComm, TCIOFLUSH);

    for (;;) {
        {
            std::unique_lock lock(m_controlMutex);
            m_controlChanged.wait(lock, [this] { return !m_bSuspended || m_bStopRequested; });
        }
        // Stop before the line before a send request; a gone line is no longer watched.
        pollfd fds[4] = {
            {m_hStopEvent, POLLIN, 0},
            {m_bLineGone ? -1 : m_hComm,
             static_cast<short>((m_dwEventMask & EV_RXCHAR) ? POLLIN : 0), 0},
            {m_hSendEvent, POLLIN, 0},
            {m_hControlEvent, POLLIN, 0},
        };
        // poll skips a negative descriptor, which is how a gone line is left out; a hung-up one
        // would make it return at once each time. With no events asked for, poll still reports
        // POLLHUP, POLLERR and POLLNVAL.
        if (::poll(fds, 4, -1) < 0) {
            if (errno == EINTR) continue;
            LineGone("WaitCommEvent()", errno);
            continue;
        }
        if (fds[0].revents) break;
        if (fds[3].revents) {  // a suspend request is obeyed before anything else is served
            ResetEvent(m_hControlEvent);
            continue;
        }
        if (fds[1].revents) {
            if (fds[1].revents & POLLIN) {
                static constexpr struct {
                    DWORD event;
                    UINT message;
                } kinds[] = {{EV_CTS, WM_COMM_CTS},
                             {EV_RXFLAG, WM_COMM_RXFLAG},
                             {EV_BREAK, WM_COMM_BREAK},
                             {EV_ERR, WM_COMM_ERR},
                             {EV_RING, WM_COMM_RING}};
                for (const auto& kind : kinds)
                    if (m_dwEventMask & kind.event) Notify(kind.message, 0);
                if (m_dwEventMask & EV_RXCHAR) ReadQueuedBytes();
            }
            // A hang-up can arrive together with the last bytes, which is why input is read first;
            // ReadQueuedBytes may then have reported the loss, and the flag prevents a second
            // report.
            if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) && !m_bLineGone)
                LineGone("WaitCommEvent()", (fds[1].revents & POLLNVAL) ? EBADF : EIO);
            continue;
        }
        if (fds[2].revents) WritePending();
    }
    m_bMonitorAlive = FALSE;
}

void CSerialPort::Notify(UINT message, WPARAM wParam) {
    m_handOver.Send(m_pOwnerWnd, message, wParam, static_cast<LPARAM>(m_nPortNumber));
}

// Takes one byte per read and hands each over before the next, until the queue is empty, the line
// is gone or a stop comes. The lock covers the read alone, not the hand-over, which waits for the
// owner's thread.
void CSerialPort::ReadQueuedBytes() {
    // A stop ends the loop between bytes: a line that never falls silent must not keep the
    // owner waiting for the thread.
    while (!m_bStopping) {
        BYTE byte = 0;
        ssize_t n;
        int error;
        {
            std::lock_guard lock(m_csPort);
            n = ::read(m_hComm, &byte, 1);
            error = errno;
        }
        if (n == 1) {
            Notify(WM_COMM_RXCHAR, byte);
            continue;
        }
        if (n == 0) {  // end of file: the line hung up
            LineGone("ReadFile()", ENODEV);
            return;
        }
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        if (IsDeviceGoneError(error)) {
            LineGone("ReadFile()", error);
            return;
        }
        ReportCommError("ReadFile()", error);
        // An error that does not mean a lost device leaves the line in use: with bytes still
        // queued the loop reads on, otherwise it goes back to poll.
        int queued = 0;
        if (::ioctl(m_hComm, FIONREAD, &queued) != 0 || queued <= 0) return;
    }
}

void CSerialPort::WritePending() {
    // Reset before the copy: a message stored after this line signals again and gets its own
    // round, while a later reset could wipe out that signal.
    ResetEvent(m_hSendEvent);
    std::vector<BYTE> bytes;
    {
        std::lock_guard lock(m_sendMutex);
        bytes.assign(m_pSendBuffer.get(), m_pSendBuffer.get() + m_nSendLength);
    }
    if (m_bLineGone) return;  // dropped until the next OpenPort

    // One second plus one per byte, for the whole message: 9 bytes may take 10 s.
    const auto timeout = std::chrono::milliseconds(m_timeouts.writeTotalTimeoutConstant +
                                                   static_cast<long long>(bytes.size()) *
                                                       m_timeouts.writeTotalTimeoutMultiplier);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t sent = 0;
    int failure = 0;
    {
        // The flush below drops received bytes not yet read as well as unsent output, so each
        // message starts with empty queues.
        std::lock_guard lock(m_csPort);
        ::tcflush(m_hComm, TCIOFLUSH);
        while (sent < bytes.size()) {
            const ssize_t n = ::write(m_hComm, bytes.data() + sent, bytes.size() - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                failure = errno;
                break;
            }
            // Output queue full: wait for room, as long as the write time-out allows; a stop
            // cuts the wait short.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Rounded up, so 0.4 ms left still waits 1 ms and the loop ends only once the deadline
            // has passed.
            if (left.count() <= 0) break;
            pollfd fds[2] = {{m_hStopEvent, POLLIN, 0}, {m_hComm, POLLOUT, 0}};
            const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) {
                failure = errno;
                break;
            }
            // A stop is no failure: the rest of the message is dropped and only the trace below
            // tells of it. A time-out ends the same way.
            if (ready > 0 && fds[0].revents) break;
        }
    }
    if (failure != 0) {
        if (IsDeviceGoneError(failure))
            LineGone("WriteFile()", failure);
        else
            ReportCommError("WriteFile()", failure);
    }
    if (sent != bytes.size())
        Trace(TraceArea::Serial,
              "WARNING: WriteFile() error.. Bytes Sent: %d; Message Length: %d\n",
              static_cast<int>(sent), static_cast<int>(bytes.size()));
}

void CSerialPort::LineGone(const char* operation, int error) {
    // One box; after it the line is left alone until the next OpenPort.
    m_bLineGone = true;
    ReportCommError(operation, error);
}

void CSerialPort::ReportCommError(const char* operation, int error) {
    const std::string text = ComposeCommErrorText(operation, SystemErrorText(error), m_nPortNumber);
    // Runs on the owner's thread, where the sink and the owner live.
    const auto show = [this, text] {
        if (m_errorSink)
            m_errorSink(text);
        else
            m_pOwnerWnd->ShowErrorBox(text, kErrorCaption);
        return LRESULT{0};
    };
    if (t_onMonitorThread)
        m_handOver.Call(m_pOwnerWnd, show);
    else
        show();
}
