#include "startup/BoundedFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string SystemText(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

// What a file is, when it is not a regular file.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

bool Fail(BoundedFile& file, BoundedFile::Problem problem, std::string reason) {
    file.problem = problem;
    file.reason = std::move(reason);
    file.content.clear();
    return false;
}

bool NotRegular(BoundedFile& file, mode_t mode) {
    return Fail(file, BoundedFile::Problem::NotRegular,
                std::string("not a regular file (") + KindOf(mode) + ")");
}

// Reads `fd` to its end, at most limit + 1 bytes.
bool ReadAll(int fd, std::size_t limit, BoundedFile& file) {
    std::string& content = file.content;
    content.clear();
    char buffer[65536];
    for (;;) {
        const std::size_t room = limit + 1 - content.size();
        const ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
            if (content.size() > limit)
                return Fail(file, BoundedFile::Problem::TooLong, "longer than " + SizeText(limit));
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            // Standard input left non-blocking by whoever gave it to us: wait for the writer.
            pollfd in{fd, POLLIN, 0};
            if (::poll(&in, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return Fail(file, BoundedFile::Problem::CannotRead, SystemText(errno));
    }
}

}  // namespace

std::string SizeText(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

BoundedFile ReadBoundedFile(const std::string& path, std::size_t limit) {
    BoundedFile file;
    struct stat info {};
    if (path == "-") {
        file.name = "standard input";
        if (::fstat(STDIN_FILENO, &info) != 0) {
            Fail(file, BoundedFile::Problem::CannotRead, SystemText(errno));
            return file;
        }
        if (S_ISDIR(info.st_mode)) {
            NotRegular(file, info.st_mode);
            return file;
        }
        file.mode = info.st_mode;
        ReadAll(STDIN_FILENO, limit, file);
        return file;
    }

    file.name = path;
    // Looked at before opening: opening a FIFO blocks until a writer comes, and opening a
    // device can act on it.
    if (::stat(path.c_str(), &info) != 0) {
        Fail(file, BoundedFile::Problem::CannotRead, SystemText(errno));
        return file;
    }
    if (!S_ISREG(info.st_mode)) {
        NotRegular(file, info.st_mode);
        return file;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        Fail(file, BoundedFile::Problem::CannotRead, SystemText(errno));
        return file;
    }
    // Replaced between the look and the open: look again at what was opened.
    if (::fstat(fd, &info) != 0) {
        Fail(file, BoundedFile::Problem::CannotRead, SystemText(errno));
    } else if (!S_ISREG(info.st_mode)) {
        NotRegular(file, info.st_mode);
    } else {
        file.mode = info.st_mode;
        ReadAll(fd, limit, file);
    }
    ::close(fd);
    return file;
}
