#pragma once
// The broker password of both programs without a window (the bridge's password_file,
// tervoltctl's --password-file): one rule for reading it, so that neither takes a file the
// other refuses.
#include <string>

// The password: the first line of the file, without its line end. False with `error` set when
// the file cannot be read, is empty, or may be read or written by others than its owner and
// group (as ssh refuses an open private key).
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error);
