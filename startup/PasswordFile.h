#pragma once
// The broker password of both programs without a window (the bridge's password_file,
// tervoltctl's --password-file): one rule for reading it, so that neither takes a file the
// other refuses. The HTTP face's password file follows the same rule.
#include <string>

// A file that holds secrets, whole: bounded, a regular file, and neither readable nor writable
// by others than its owner and group (as ssh refuses an open private key). False with `error`
// naming it as "the <what> <path>" and saying what to do.
bool ReadSecretFile(const std::string& path, const std::string& what, std::string& content,
                    std::string& error);

// The password: the first line of the file, without its line end. False with `error` set when
// the file cannot be read, is empty, or may be read or written by others than its owner and
// group.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error);
