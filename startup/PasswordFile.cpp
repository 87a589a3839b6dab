#include "startup/PasswordFile.h"

#include <sys/stat.h>

#include <cstdio>

#include "startup/BoundedFile.h"

namespace {

constexpr std::size_t kLongestPasswordFile = 64 << 10;

}  // namespace

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
    BoundedFile file = ReadBoundedFile(path, kLongestPasswordFile);
    if (file.problem == BoundedFile::Problem::NotRegular) {
        error = "the password file " + path + " is " + file.reason;
        return false;
    }
    if (!file.Ok()) {
        error = "cannot read the password file " + path + ": " + file.reason;
        return false;
    }
    if ((file.mode & (S_IROTH | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.mode & 07777));
        error = "the password file " + path + " may be read or written by any user (mode " + mode +
                "); allow its owner and group only: chmod 640 " + path;
        return false;
    }
    password = file.content.substr(0, file.content.find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        error = "the password file " + path + " is empty";
        return false;
    }
    return true;
}
