#pragma once
// The command line of tervolt-board.
#include <string>

#include "tools/board/BoardServer.h"

// The --help text.
const char* BoardUsage();

enum class BoardArgs { Serve, Help, Version, Bad };

// Reads argv[1..argc) into `options`. Bad: `error` names the option and what it takes.
BoardArgs ParseBoardArgs(int argc, const char* const* argv, BoardOptions& options,
                         std::string& error);
