/*
 * Turns a command envelope into JSON text and back. Encoding appends the keys by hand, which fixes
 * their order and lets the payload through byte for byte; decoding parses the whole text first and
 * checks each field's type before reading it. Bad input comes back as an error result, including
 * where the JSON library throws.
 */
#include "transport/command.h"

#include <nlohmann/json.hpp>

namespace veyra::transport {

using nlohmann::json;

Result<std::string> EncodeCommand(const Command& command) {
  std::string data = "null";
  if (!command.Data.empty()) {
    // Raw data is embedded as it stands once it is known to be exactly one JSON value.
    if (!json::accept(command.Data)) return Error("json: error calling MarshalJSON: invalid raw JSON data");
    data = command.Data;
  }
  std::string out;
  out.reserve(64 + command.Cmd.size() + data.size());
  out.append(R"({"type":)").append(std::to_string(command.Type));
  out.append(R"(,"request_id":)").append(std::to_string(command.RequestId));
  // dump() throws when Cmd or the error text is not valid UTF-8.
  try {
    out.append(R"(,"cmd":)").append(json(command.Cmd).dump());
    out.append(R"(,"data":)").append(data);
    if (command.Error) out.append(R"(,"error":)").append(json(*command.Error).dump());
  } catch (const json::exception& e) {
    return Error::format("json: {}", e.what());
  }
  out.push_back('}');
  return out;
}

Result<Command> DecodeCommand(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error("invalid command json");
  if (!j.is_object()) return Error("command is not a json object");
  Command c;
  // Overrides the struct's default of request, so a frame without "type" decodes as 0, neither
  // request nor response.
  c.Type = 0;
  try {
    if (auto it = j.find("type"); it != j.end() && !it->is_null()) {
      if (!it->is_number_integer()) return Error("command field \"type\" is not an integer");
      c.Type = it->get<std::int64_t>();
    }
    if (auto it = j.find("request_id"); it != j.end() && !it->is_null()) {
      // The parser stores non-negative integers as unsigned, so -1 and 1.0 are both refused.
      if (!it->is_number_unsigned()) return Error("command field \"request_id\" is not an unsigned integer");
      c.RequestId = it->get<std::uint64_t>();
    }
    if (auto it = j.find("cmd"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return Error("command field \"cmd\" is not a string");
      c.Cmd = it->get<std::string>();
    }
    // Written anew from the parsed tree, so spacing and key order may differ from the frame. A
    // null becomes the text "null": an empty Data does not come back empty after encoding and
    // decoding.
    if (auto it = j.find("data"); it != j.end()) c.Data = it->dump();
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return Error("command field \"error\" is not a string");
      c.Error = it->get<std::string>();
    }
  } catch (const json::exception& e) {
    return Error::format("invalid command: {}", e.what());
  }
  return c;
}

}  // namespace veyra::transport
