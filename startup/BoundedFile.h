#pragma once
// Reading a file that a person names (a sequence file, a configuration, a password file) with
// a bound: no more than the limit is ever held, and what is not a regular file (a folder, a
// device such as /dev/zero, a FIFO that would block the open) is refused before it is opened.
// Standard input ("-") may be a pipe or a terminal; it is read to its end, bounded the same.
#include <sys/types.h>

#include <cstddef>
#include <string>

struct BoundedFile {
    enum class Problem {
        None,
        CannotRead,  // stat, open or read failed: `reason` is the system's text
        NotRegular,  // a folder, a device, a FIFO or a socket
        TooLong,     // more than the limit
    };
    std::string name;  // the file as named; "standard input" for "-"
    std::string content;
    Problem problem = Problem::None;
    std::string reason;  // why it was not read, without the name: "not a regular file (a folder)"
    mode_t mode = 0;     // type and permission bits of what was read (valid when read)

    bool Ok() const { return problem == Problem::None; }
    // "cannot read rig.seq: not a regular file (a folder)"
    std::string ErrorText() const { return "cannot read " + name + ": " + reason; }
};

// Reads `path` ("-": standard input) whole when it holds at most `limit` bytes; reads no more
// than limit + 1 bytes to find out.
BoundedFile ReadBoundedFile(const std::string& path, std::size_t limit);

// "1 MiB", "64 KiB", "100 bytes": a limit as people read it.
std::string SizeText(std::size_t bytes);
