/*
 * Reads small secret files through the bounded reader and adds a check of the permission bits. The
 * password reader builds on the general one and keeps just the first line. Both write their result
 * only after the file was read and its mode accepted.
 */
#include "startup/PasswordFile.h"

#include <sys/stat.h>

#include <cstdio>

#include "startup/BoundedFile.h"

namespace {

constexpr std::size_t kLongestSecretFile = 64 << 10;

}  // namespace

bool ReadSecretFile(const std::string& path, const std::string& what, std::string& content,
                    std::string& error) {
    BoundedFile file = ReadBoundedFile(path, kLongestSecretFile);
    if (file.problem == BoundedFile::Problem::NotRegular) {
        error = "the " + what + " " + path + " is " + file.reason;
        return false;
    }
    if (!file.Ok()) {
        error = "cannot read the " + what + " " + path + ": " + file.reason;
        return false;
    }
    // The mode is that of the opened file, not of a separate look at the path. 0644 has the read
    // bit for others and is refused, 0640 passes.
    if ((file.mode & (S_IROTH | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.mode & 07777));
        error = "the " + what + " " + path + " may be read or written by any user (mode " + mode +
                "); allow its owner and group only: chmod 640 " + path;
        return false;
    }
    content = std::move(file.content);
    return true;
}

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
    std::string content;
    if (!ReadSecretFile(path, "password file", content, error)) return false;
    // Without a newline, find gives npos and the whole content is the line.
    password = content.substr(0, content.find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        error = "the password file " + path + " is empty";
        return false;
    }
    return true;
}
