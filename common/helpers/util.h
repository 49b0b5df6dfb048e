// Small utilities of the helpers package: the "data" payload of the command envelope and the program's
// own directory.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace veyra::helpers {

// JSON text that is already encoded and goes out unchanged.
struct RawJson {
  std::string bytes;
};

// The "data" member of a command envelope. An empty result stands for "no value" and is written as JSON
// null by the envelope; raw JSON and byte buffers pass through unchanged; anything else is JSON-encoded.
Result<std::string> JsonRawOrMarshal(std::nullopt_t) noexcept;
Result<std::string> JsonRawOrMarshal(std::monostate) noexcept;
Result<std::string> JsonRawOrMarshal(const RawJson& raw);
Result<std::string> JsonRawOrMarshal(const RawJson* raw);  // null: no value
Result<std::string> JsonRawOrMarshal(std::span<const std::uint8_t> bytes);
Result<std::string> JsonRawOrMarshal(const std::vector<std::uint8_t>& bytes);

namespace detail {

template <class T>
inline constexpr bool kIsBasicJson =
    std::same_as<T, nlohmann::json> || std::same_as<T, nlohmann::ordered_json>;

template <class T>
concept PassThrough = std::same_as<T, std::nullopt_t> || std::same_as<T, std::monostate> ||
                      std::same_as<T, RawJson> || std::same_as<T, std::span<const std::uint8_t>> ||
                      std::same_as<T, std::span<std::uint8_t>> ||
                      std::same_as<T, std::vector<std::uint8_t>> || std::same_as<T, std::nullptr_t> ||
                      std::is_pointer_v<T>;

template <class T>
concept JsonEncodable = !PassThrough<T> && (kIsBasicJson<T> || requires(const T& v) {
  nlohmann::json(v);
});

Result<std::string> encodeError(const std::exception& e);

}  // namespace detail

// Any other value: its JSON encoding, or the encoding error (such as invalid UTF-8 in a string) as an
// Error value. A JSON document of either flavour (json, ordered_json) is written with its own key order.
template <class T>
  requires detail::JsonEncodable<std::remove_cvref_t<T>>
Result<std::string> JsonRawOrMarshal(const T& value) {
  try {
    if constexpr (detail::kIsBasicJson<std::remove_cvref_t<T>>) {
      return value.dump();
    } else {
      return nlohmann::json(value).dump();
    }
  } catch (const std::exception& e) {
    return detail::encodeError(e);
  }
}

// An optional value: none gives the empty result, otherwise the value as above.
template <class T>
Result<std::string> JsonRawOrMarshal(const std::optional<T>& value) {
  if (!value) return std::string();
  return JsonRawOrMarshal(*value);
}

// Directory of the running program's executable (files that ship next to the program live there).
Result<std::string> ExeDir();

}  // namespace veyra::helpers
