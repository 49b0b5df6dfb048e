// The command envelope: one JSON object per command frame, keys in the order "type", "request_id",
// "cmd", "data", "error". "data" is embedded as raw JSON (null when there is no payload); "error" is
// present only on a response to a request that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace veyra::transport {

inline constexpr std::int64_t kTypeRequest = 1;
inline constexpr std::int64_t kTypeResponse = 2;

struct Command {
  std::int64_t Type = kTypeRequest;
  std::uint64_t RequestId = 0;
  std::string Cmd;
  std::string Data;                  // raw JSON; empty means no payload (written as null)
  std::optional<std::string> Error;  // left out when unset

  friend bool operator==(const Command&, const Command&) = default;
};

// Fails when Data is not one valid JSON value.
Result<std::string> EncodeCommand(const Command& command);
// Unknown keys are ignored; an absent "data" leaves Data empty. Fails on anything but a JSON object of
// the envelope's shape.
Result<Command> DecodeCommand(std::string_view text);

}  // namespace veyra::transport
