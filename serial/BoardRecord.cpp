/*
 * Claims a COM number for a board process by leading a link in the ports folder through a second
 * link, in the user's runtime folder, to the board's device. Beside the second link lies a record
 * with the PID and device, which the owner keeps locked; others probe that lock to tell a live
 * board from a leftover. Claim clears stale links, checks the number, locks the record and only
 * then makes the links. Release takes them away again before it gives up the lock.
 */
#include "serial/BoardRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

bool PrivateFolderOfUser(const std::string& path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a folder fails the test. The mask
    // refuses any right for group or others: 0700 passes, 0750 leaves 050 and fails.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// Boards of different ports folders (tests run side by side with folders of their own) keep
// their records apart: a key of the folder's path, FNV-1a.
std::string FolderKey(const std::string& portsDir) {
    std::uint64_t hash = 1469598103934665603ULL;
    // The path is hashed as it is spelled, so /a and /a/ give different keys.
    for (const unsigned char c : portsDir) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

bool IsComName(const std::string& name, const char* suffix) {
    const std::size_t suffixSize = std::strlen(suffix);
    // Demands at least one digit: with suffix ".tty", "COM7.tty" has 8 characters and passes,
    // "COM.tty" has 7 and fails. More than three digits are refused below.
    if (name.size() <= 3 + suffixSize || name.compare(0, 3, "COM") != 0) return false;
    if (name.compare(name.size() - suffixSize, suffixSize, suffix) != 0) return false;
    const std::string digits = name.substr(3, name.size() - 3 - suffixSize);
    return digits.size() <= 3 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string RecordOfTtyLink(const std::string& ttyLink) {
    // Needs a path that ends in ".tty"; a text shorter than four characters would make the length
    // wrap around.
    return ttyLink.substr(0, ttyLink.size() - 4);  // without ".tty"
}

// Replaces `link` with a symbolic link to `target`, atomically. Empty, or why not.
std::string ReplaceLink(const std::string& target, const std::string& link) {
    // In the same folder as the link, so the rename stays within one file system and can replace
    // the old link in one step. The PID keeps two processes from sharing a temporary name.
    const std::string temp = link + ".new." + std::to_string(::getpid());
    std::error_code ec;
    fs::remove(temp, ec);
    fs::create_symlink(target, temp, ec);
    if (!ec) fs::rename(temp, link, ec);
    if (!ec) return {};
    const std::string why = ec.message();  // before the clean-up may overwrite it
    std::error_code ignored;
    fs::remove(temp, ignored);
    return "cannot link " + link + ": " + why;
}

}  // namespace

std::string RuntimeFolder(std::string* error) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    const std::string uid = std::to_string(::geteuid());
    const std::string runUser = "/run/user/" + uid;
    if (PrivateFolderOfUser(runUser)) return runUser;
    // A folder in /tmp that someone else made first must not be used.
    const std::string tmp = "/tmp/tervolt-" + uid;
    // A folder left by an earlier run is fine here; the check below decides whether it may be
    // used.
    if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = tmp + ": " + std::strerror(errno);
        return {};
    }
    if (!PrivateFolderOfUser(tmp)) {
        if (error) *error = tmp + " is not a folder private to this user";
        return {};
    }
    return tmp;
}

// Judges the text alone, so the target need not exist:
// /run/user/1000/tervolt/boards/<key>/COM7.tty passes, /dev/ttyUSB0 does not.
bool IsBoardLinkTarget(const std::string& linkTarget) {
    const fs::path path(linkTarget);
    if (!path.is_absolute() || !IsComName(path.filename().string(), ".tty")) return false;
    const fs::path boards = path.parent_path().parent_path();
    return boards.filename() == "boards" && boards.parent_path().filename() == "tervolt";
}

BoardLinkOwner BoardLinkOwnerOf(const std::string& linkTarget) {
    BoardLinkOwner owner;
    const std::string record = RecordOfTtyLink(linkTarget);
    const int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return owner;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The query takes no lock. It sets l_type to F_UNLCK when nothing stands in the way, so any
    // other value means that someone holds the record.
    owner.alive = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    std::ifstream in(record);
    long pid = 0;
    if (in >> pid) owner.pid = static_cast<pid_t>(pid);
    // Skips the line break left after the PID, then takes the whole second line, so a device path
    // may contain spaces.
    std::getline(in >> std::ws, owner.device);
    return owner;
}

int ClearStaleBoardLinks(const std::string& portsDir) {
    int cleared = 0;
    std::error_code ec;
    // With ec given, a folder that is missing or cannot be opened yields no entries, and the
    // result is 0.
    for (const auto& entry : fs::directory_iterator(portsDir, ec)) {
        std::error_code entryEc;
        if (!entry.is_symlink(entryEc) || !IsComName(entry.path().filename().string(), ""))
            continue;
        const std::string target = fs::read_symlink(entry.path(), entryEc).string();
        if (entryEc || !IsBoardLinkTarget(target) || BoardLinkOwnerOf(target).alive) continue;
        // The record stays: a board starting now may hold it already.
        fs::remove(entry.path(), entryEc);
        fs::remove(target, entryEc);
        ++cleared;
    }
    return cleared;
}

BoardClaim::~BoardClaim() { Release(); }

// numberTaken is set only when another board or a foreign link holds the number, where another
// number may help; other failures leave it false.
bool BoardClaim::Claim(const std::string& portsDir, unsigned com, const std::string& device,
                       std::string& error, bool& numberTaken) {
    Release();
    numberTaken = false;
    const std::string runtime = RuntimeFolder(&error);
    if (runtime.empty()) return false;
    const std::string name = "COM" + std::to_string(com);
    const std::string dir = runtime + "/tervolt/boards/" + FolderKey(portsDir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error = "cannot make " + dir + ": " + ec.message();
        return false;
    }
    ClearStaleBoardLinks(portsDir);

    // A live board's link is never taken over: its panel would lose it.
    const std::string link = portsDir + "/" + name;
    const std::string current = fs::read_symlink(link, ec).string();
    if (!ec && IsBoardLinkTarget(current)) {
        const BoardLinkOwner owner = BoardLinkOwnerOf(current);
        if (owner.alive) {
            numberTaken = true;
            error = name + " is served by another tervolt-board (PID " + std::to_string(owner.pid) +
                    ")";
            return false;
        }
    }
    if (!ec && !IsBoardLinkTarget(current)) {
        numberTaken = true;
        error = name + " is pinned to " + current +
                " by a link of its own, which a board never replaces; choose another number";
        return false;
    }

    const std::string record = dir + "/" + name;
    // Opened without O_TRUNC, because the record may belong to a live board; it is emptied only
    // once the lock is held.
    const int fd = ::open(record.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = "cannot open " + record + ": " + std::strerror(errno);
        return false;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Settles the race between two boards that both passed the checks above; it fails at once
    // instead of waiting. The lock belongs to this open file, so closing another descriptor of the
    // record, as BoardLinkOwnerOf does, does not release it.
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int why = errno;
        ::close(fd);
        const pid_t ownerPid = BoardLinkOwnerOf(record + ".tty").pid;
        numberTaken = why == EAGAIN || why == EACCES;
        error = numberTaken ? name + " is served by another tervolt-board (PID " +
                                  std::to_string(ownerPid) + ")"
                            : "cannot lock " + record + ": " + std::strerror(why);
        return false;
    }
    // From here on Release does the clean-up, so each member is set as soon as there is something
    // to undo.
    m_recordFd = fd;
    m_recordPath = record;
    const std::string text = std::to_string(::getpid()) + "\n" + device + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        error = "cannot write " + record + ": " + std::strerror(errno);
        Release();
        return false;
    }

    m_ttyLink = record + ".tty";
    if (error = ReplaceLink(device, m_ttyLink); !error.empty()) {
        Release();
        return false;
    }
    // The result is not tested here: without the folder, the ReplaceLink below fails and reports
    // it.
    fs::create_directories(portsDir, ec);
    // Made last, so whoever follows the COM link finds the record and the device link in place.
    if (error = ReplaceLink(m_ttyLink, link); !error.empty()) {
        Release();
        return false;
    }
    m_linkPath = link;
    return true;
}

void BoardClaim::Release() {
    std::error_code ec;
    // Removed only while it still leads to this claim's own link, so a link that has since been
    // replaced stays. After a Release the members are empty, and a second call does nothing.
    if (!m_linkPath.empty() && fs::read_symlink(m_linkPath, ec).string() == m_ttyLink)
        fs::remove(m_linkPath, ec);
    if (!m_ttyLink.empty()) fs::remove(m_ttyLink, ec);
    if (m_recordFd >= 0) {
        ::unlink(m_recordPath.c_str());  // still locked: nobody takes it for a dead board's
        ::close(m_recordFd);
    }
    m_recordFd = -1;
    m_recordPath.clear();
    m_ttyLink.clear();
    m_linkPath.clear();
}
