#pragma once
// CSerialPort: one serial port on behalf of one owner window. A monitor thread waits on the
// line and on send requests, hands every received byte to the owner's thread as
// WM_COMM_RXCHAR (synchronously), and writes the bytes handed over with WriteBytes.
#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/MessageWindow.h"
#include "platform/SendMessage.h"
#include "platform/WinTypes.h"
#include "serial/PortOpen.h"

// Comm events that can be monitored.
constexpr DWORD EV_RXCHAR = 0x0001;
constexpr DWORD EV_RXFLAG = 0x0002;
constexpr DWORD EV_TXEMPTY = 0x0004;
constexpr DWORD EV_CTS = 0x0008;
constexpr DWORD EV_DSR = 0x0010;
constexpr DWORD EV_RLSD = 0x0020;
constexpr DWORD EV_BREAK = 0x0040;
constexpr DWORD EV_ERR = 0x0080;
constexpr DWORD EV_RING = 0x0100;

// Notifications to the owner; lParam is the port number, wParam the byte for WM_COMM_RXCHAR.
constexpr UINT WM_COMM_BREAK = WM_USER + 1;
constexpr UINT WM_COMM_CTS = WM_USER + 2;
constexpr UINT WM_COMM_ERR = WM_USER + 4;
constexpr UINT WM_COMM_RING = WM_USER + 5;
constexpr UINT WM_COMM_RXCHAR = WM_USER + 7;
constexpr UINT WM_COMM_RXFLAG = WM_USER + 8;

// The error box text: "WARNING:  <operation> Failed with the following error: \n<system
// text>\nPort: <n>\n", shortened in the system text (never inside a UTF-8 sequence) so that
// it fits the box's 200-byte buffer with its terminating zero.
std::string ComposeCommErrorText(const std::string& operation, const std::string& systemText,
                                 UINT portNumber);

class CSerialPort {
public:
    CSerialPort();
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    BOOL OpenPort(MessageWindow* pPortOwner, UINT portnr, UINT baudRate, char parity, UINT dataBits,
                  UINT stopBits, DWORD eventMask, UINT sendBufferSize);
    BOOL StartMonitor();
    void WriteBytes(const BYTE* data, UINT length);

    BOOL SuspendMonitor();
    BOOL ResumeMonitor();

    CommSettings GetDCB() const { return m_portDcb; }
    DWORD GetCommEvents() const { return m_dwEventMask; }
    UINT GetSendBufferSize() const { return m_nSendBufferSize; }

    // The device the last OpenPort resolved its COM number to (empty when none).
    const std::string& GetDevicePath() const { return m_devicePath; }

    // Why the last OpenPort could not open the port; error 0 after a successful open.
    using OpenFailure = PortOpenFailure;
    const OpenFailure& GetLastOpenFailure() const { return m_lastOpenFailure; }

    // Where the error texts of failed calls go, on the owner's thread; the call that failed
    // waits until the sink returns. Without one they go to the owner's error box.
    using ErrorSink = std::function<void(const std::string& text)>;
    void SetErrorSink(ErrorSink sink);

private:
    static constexpr int kNoPort = 0;        // OpenPort has not run
    static constexpr int kInvalidPort = -1;  // the last open failed

    void StopMonitorThread();
    void CloseEvents();
    void ClosePortHandle();
    // Ends a running monitor thread and sets the channel up afresh: 0, or why the events failed.
    int ResetChannel(MessageWindow* pPortOwner, UINT portnr, DWORD eventMask, UINT sendBufferSize);
    BOOL OpenDevice(UINT portnr);
    BOOL ConfigurePort(const char* settingsText);
    void MonitorThread();
    void Notify(UINT message, WPARAM wParam);
    void ReadQueuedBytes();
    void WritePending();
    void LineGone(const char* operation, int error);
    void ReportCommError(const char* operation, int error);

    std::thread m_pMonitorThread;
    std::mutex m_csPort;
    std::atomic<BOOL> m_bMonitorAlive{FALSE};
    int m_hStopEvent = -1;     // eventfd
    int m_hComm = kNoPort;     // the port's file descriptor once open
    int m_hSendEvent = -1;     // eventfd
    int m_hControlEvent = -1;  // eventfd: wakes the thread to look at the suspend request
    struct {
        int writeTotalTimeoutMultiplier = 0;  // ms per byte
        int writeTotalTimeoutConstant = 0;    // ms
    } m_timeouts;
    CommSettings m_portDcb;
    MessageWindow* m_pOwnerWnd = nullptr;
    UINT m_nPortNumber = 0;
    std::unique_ptr<BYTE[]> m_pSendBuffer;
    DWORD m_dwEventMask = 0;
    UINT m_nSendBufferSize = 0;
    UINT m_nSendLength = 0;

    std::mutex m_sendMutex;  // keeps the send buffer stable while the writer copies it
    HandOver m_handOver;     // cancelled by a stop, so the owner's thread can join
    std::mutex m_controlMutex;
    std::condition_variable m_controlChanged;
    bool m_bStopRequested = false;         // under m_controlMutex
    bool m_bSuspended = false;             // under m_controlMutex
    std::atomic<bool> m_bStopping{false};  // read by the reader between bytes
    bool m_bLineGone = false;              // monitor thread only, reset by OpenPort
    std::string m_devicePath;
    OpenFailure m_lastOpenFailure;
    ErrorSink m_errorSink;  // set on the owner's thread before the port is opened
};
