// Running another program of the machine: no shell, a bounded wait, and an error text that never repeats
// the arguments (they may carry addresses or rules).
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace veyra::helpers {

// Runs a program (found on PATH) with exactly these arguments and waits up to `limit`; `input` is written
// to its standard input (which is /dev/null when `input` is empty). Its output (stdout and stderr) on
// success; on failure "<program> <first argument>: <why>" where why is the first line of its output or how
// it ended. The other arguments never appear in the error.
Result<std::string> RunProgram(std::span<const std::string> argv, std::chrono::milliseconds limit,
                               std::string_view input = {});

}  // namespace veyra::helpers
