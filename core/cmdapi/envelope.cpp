// The request envelope. The body's first JSON value is checked in full by a SAX pass of nlohmann/json (which
// stops after that value, so whatever follows is never looked at); the same pass takes "cmd" and notes
// which member of the object holds the last "data". A second, plain pass over the already checked text
// then finds that member's byte range, so "data" reaches the command exactly as the client wrote it. A body
// nested deeper than the JSON limit of every other reader is refused by the SAX pass as it reaches that
// depth, so no command ever sees it.
#include <cstddef>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "boundedjson/boundedjson.h"
#include "cmdapi/cmdapi.h"

namespace veyra::cmdapi {
namespace {

using nlohmann::json;

class EnvelopeSax final : public nlohmann::json_sax<json> {
 public:
  enum class Fault { none, syntax, notObject, cmdType, tooDeep };

  std::string cmd;
  std::size_t members = 0;     // top-level members seen so far
  std::size_t dataMember = 0;  // 1-based ordinal of the last "data" member; 0 when there is none
  Fault fault = Fault::none;
  std::string syntaxError;

  bool null() override { return value(Kind::null, nullptr); }
  bool boolean(bool) override { return value(Kind::other, nullptr); }
  bool number_integer(number_integer_t) override { return value(Kind::other, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::other, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::other, nullptr); }
  bool string(string_t& val) override { return value(Kind::string, &val); }
  bool binary(binary_t&) override { return value(Kind::other, nullptr); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;  // the envelope itself
    }
    if (!value(Kind::other, nullptr)) return false;
    return deeper();
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return reject(Fault::notObject);
    if (!value(Kind::other, nullptr)) return false;
    return deeper();
  }
  bool end_object() override { --depth_; return true; }
  bool end_array() override { --depth_; return true; }

  bool key(string_t& val) override {
    if (depth_ != 1) return true;
    ++members;
    if (val == "cmd") {
      key_ = Key::cmd;
    } else if (val == "data") {
      key_ = Key::data;
      dataMember = members;
    } else {
      key_ = Key::other;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntaxError = ex.what();
    fault = Fault::syntax;
    return false;
  }

 private:
  enum class Kind { null, string, other };
  enum class Key { other, cmd, data };

  // A scalar, or the start of an object or array, at the current depth.
  bool value(Kind kind, string_t* text) {
    if (depth_ == 0) return reject(Fault::notObject);
    if (depth_ != 1 || key_ != Key::cmd) return true;
    switch (kind) {
      case Kind::string: cmd = std::move(*text); return true;
      case Kind::null: cmd.clear(); return true;
      case Kind::other: break;
    }
    return reject(Fault::cmdType);
  }

  bool reject(Fault f) {
    fault = f;
    return false;
  }

  bool deeper() {
    if (++depth_ > boundedjson::kMaxDepth) return reject(Fault::tooDeep);
    return true;
  }

  std::size_t depth_ = 0;
  Key key_ = Key::other;
};

// The plain pass. It runs only over text the SAX pass accepted, yet every step stays inside the text
// and reports a position past the end (npos) instead of reading beyond it.
constexpr std::size_t npos = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// s[i] is the opening quote; returns the position after the closing one.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

// Returns the position after the value that starts at s[i].
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return npos;
  const char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        i = skipString(s, i);
        if (i == npos) return npos;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return npos;
  }
  // A number or a literal runs to the next separator.
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The exact text of the value of the top-level member with this 1-based ordinal.
std::optional<std::string_view> memberValue(std::string_view s, std::size_t ordinal) {
  std::size_t i = 0;
  if (s.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // a byte order mark the parser skipped too
  i = skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  for (std::size_t member = 1; member <= ordinal; ++member) {
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    i = skipSpace(s, skipString(s, i));
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    const std::size_t begin = skipSpace(s, i + 1);
    const std::size_t end = skipValue(s, begin);
    if (end == npos) return std::nullopt;
    if (member == ordinal) return s.substr(begin, end - begin);
    i = skipSpace(s, end);
    if (i >= s.size() || s[i] != ',') return std::nullopt;
    ++i;
  }
  return std::nullopt;
}

}  // namespace

Result<Request> DecodeEnvelope(std::string_view body) {
  EnvelopeSax sax;
  try {
    json::sax_parse(body.data(), body.data() + body.size(), &sax, json::input_format_t::json,
                    /*strict=*/false);
  } catch (const std::exception& e) {
    return Error::format("bad json: {}", e.what());
  }
  switch (sax.fault) {
    case EnvelopeSax::Fault::none: break;
    case EnvelopeSax::Fault::syntax: return Error::format("bad json: {}", sax.syntaxError);
    case EnvelopeSax::Fault::notObject: return Error("bad json: the body is not a json object");
    case EnvelopeSax::Fault::cmdType: return Error("bad json: \"cmd\" is not a string");
    case EnvelopeSax::Fault::tooDeep:
      return Error::format("bad json: nested deeper than {} levels", boundedjson::kMaxDepth);
  }
  Request request;
  request.cmd = std::move(sax.cmd);
  if (sax.dataMember != 0) {
    auto raw = memberValue(body, sax.dataMember);
    if (!raw) return Error("bad json: \"data\" not found");  // only if the two passes disagree
    request.data = std::string(*raw);
  }
  return request;
}

}  // namespace veyra::cmdapi
