#include "ctl/Output.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

bool FdOutput::Drain() {
    const char* from = pbase();
    while (m_error == 0 && from < pptr()) {
        // Waits for room first, so that a stop signal can end a wait on a reader that has
        // stopped reading; a pipe with room takes PIPE_BUF bytes without blocking.
        pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) m_error = errno;
            continue;
        }
        if (!(fds[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) &&
            (fds[1].revents & POLLIN)) {
            m_error = ECANCELED;
            break;
        }
        const std::size_t chunk = std::min<std::size_t>(pptr() - from, PIPE_BUF);
        const ssize_t n = ::write(m_fd, from, chunk);
        if (n >= 0)
            from += n;
        else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            m_error = errno;
    }
    setp(m_buffer, m_buffer + sizeof m_buffer);
    return m_error == 0;
}

FdOutput::int_type FdOutput::overflow(int_type c) {
    if (!Drain()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

int FdOutput::sync() { return Drain() ? 0 : -1; }

LastLineKeeper::int_type LastLineKeeper::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
}

std::streamsize LastLineKeeper::xsputn(const char* s, std::streamsize n) {
    m_to.write(s, n);
    for (std::streamsize i = 0; i < n; ++i) {
        if (s[i] == '\n') {
            m_last.swap(m_line);
            m_line.clear();
        } else if (m_line.size() < 4096) {
            m_line += s[i];
        }
    }
    return n;
}

int LastLineKeeper::sync() {
    m_to.flush();
    return 0;
}

int SignalOrReaderGoneFd(int signalFd, int outputFd) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return -1;
    auto add = [fd](int watched, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.fd = watched;
        return ::epoll_ctl(fd, EPOLL_CTL_ADD, watched, &event) == 0;
    };
    // No events asked for the output: a pipe reports EPOLLERR, a socket EPOLLHUP, once its
    // reader is gone. A terminal or a file is left out (a terminal's hang-up comes as SIGHUP).
    struct stat st {};
    const bool watchOutput =
        ::fstat(outputFd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    if (!add(signalFd, EPOLLIN) || (watchOutput && !add(outputFd, 0))) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}
