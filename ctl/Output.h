#pragma once
// Standard output as tervoltctl writes it: through write(2), so that a failed write keeps its
// reason, and a way to notice that the reader of a pipe has gone while nothing is written.
#include <ostream>
#include <streambuf>
#include <string>

class FdOutput : public std::streambuf {
public:
    explicit FdOutput(int fd) : m_fd(fd) { setp(m_buffer, m_buffer + sizeof m_buffer); }
    ~FdOutput() override { Drain(); }
    FdOutput(const FdOutput&) = delete;
    FdOutput& operator=(const FdOutput&) = delete;

    // The errno of the first write that failed, 0 while none has; ECANCELED when the stop
    // descriptor ended a write that could not go on (a reader that stopped reading). After a
    // failure nothing more is written: a report with a hole in it is worse than one that stops.
    int Error() const { return m_error; }
    // While `fd` is readable (a stop signal), a write that would block gives up. -1: none.
    void SetStopFd(int fd) { m_stopFd = fd; }

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    bool Drain();

    int m_fd;
    int m_stopFd = -1;
    int m_error = 0;
    char m_buffer[4096];
};

// Passes everything on to `to` and keeps the last whole line that went through, so that a
// diagnostic already written can also go into a record of the output.
class LastLineKeeper : public std::streambuf {
public:
    explicit LastLineKeeper(std::ostream& to) : m_to(to) {}
    // The last whole line, without its line end; "" after Forget.
    const std::string& Last() const { return m_last; }
    void Forget() { m_last.clear(); }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    std::ostream& m_to;
    std::string m_line, m_last;
};

// A descriptor that is readable while `signalFd` is, or once the reader at the other end of
// the pipe `outputFd` has gone (a closed pipe shows an error on the writing end without a
// write). When `outputFd` is no pipe or socket, only the signals count. -1 with errno set
// when it cannot be made; the caller closes it.
int SignalOrReaderGoneFd(int signalFd, int outputFd);
