#pragma once
// What a simulated board leaves beside its COM link, so that no program ever follows a link
// whose board is gone into a terminal that someone else got since.
//
// A board serving COMn of a ports folder keeps, in the user's runtime folder
// (<runtime>/tervolt/boards/<ports folder key>/):
//   COMn      its record: its PID and device, write-locked (an open file description lock)
//             for as long as the board lives; the system drops the lock when it dies, however
//             it dies;
//   COMn.tty  a link to its pseudo-terminal.
// The COMn link in the ports folder leads to COMn.tty, not to the terminal itself: after a
// reboot or logout the runtime folder is gone and the link leads nowhere. A link a person
// made leads anywhere else and is followed as it always was.
#include <sys/types.h>

#include <string>

// The user's runtime folder: $XDG_RUNTIME_DIR when it is set and absolute, else
// /run/user/<uid> when it is ours, else /tmp/tervolt-<uid>, made private to the user. Empty
// with `error` set when none is safe to use.
std::string RuntimeFolder(std::string* error = nullptr);

// True when `linkTarget` (what a COM link holds) has the shape of a board's link.
bool IsBoardLinkTarget(const std::string& linkTarget);

struct BoardLinkOwner {
    bool alive = false;  // a live board holds the record
    pid_t pid = 0;       // as the record says (0 when there is none)
    std::string device;  // the pseudo-terminal the board served
};

// The owner of the board link whose target is `linkTarget`.
BoardLinkOwner BoardLinkOwnerOf(const std::string& linkTarget);

// A board's claim on COMn of a ports folder, held while the board lives.
class BoardClaim {
public:
    BoardClaim() = default;
    ~BoardClaim();  // Release()
    BoardClaim(const BoardClaim&) = delete;
    BoardClaim& operator=(const BoardClaim&) = delete;

    // Clears stale board links in `portsDir`, takes COMn's record for this process, and links
    // COMn to `device` through it. False with `error` set when it cannot; `numberTaken` is
    // then true when COMn belongs to another: a live board serves it, or a person pinned it to
    // a device with a link of their own, which a board never replaces.
    bool Claim(const std::string& portsDir, unsigned com, const std::string& device,
               std::string& error, bool& numberTaken);
    // Removes the COM link (while it is still ours), the terminal link and the record.
    void Release();

    const std::string& LinkPath() const { return m_linkPath; }

private:
    int m_recordFd = -1;
    std::string m_recordPath;
    std::string m_ttyLink;
    std::string m_linkPath;
};

// Removes the board links in `portsDir` whose boards are gone; returns how many.
int ClearStaleBoardLinks(const std::string& portsDir);
