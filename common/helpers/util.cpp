// The command envelope's payload conversion and the program directory.
#include "helpers/util.h"

#include <filesystem>
#include <system_error>

namespace veyra::helpers {

Result<std::string> JsonRawOrMarshal(std::nullopt_t) noexcept { return std::string(); }

Result<std::string> JsonRawOrMarshal(std::monostate) noexcept { return std::string(); }

Result<std::string> JsonRawOrMarshal(const RawJson& raw) { return raw.bytes; }

Result<std::string> JsonRawOrMarshal(const RawJson* raw) {
  if (raw == nullptr) return std::string();
  return raw->bytes;
}

Result<std::string> JsonRawOrMarshal(std::span<const std::uint8_t> bytes) {
  // The length is passed along, so zero bytes inside the buffer are kept.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<std::string> JsonRawOrMarshal(const std::vector<std::uint8_t>& bytes) {
  // The explicit span selects the overload above; passing the vector itself would call this
  // function again without end.
  return JsonRawOrMarshal(std::span<const std::uint8_t>(bytes));
}

namespace detail {

Result<std::string> encodeError(const std::exception& e) {
  return Error::wrap("json encode error", Error(e.what()));
}

}  // namespace detail

Result<std::string> ExeDir() {
  std::error_code ec;
  // The kernel provides this link, so neither the working directory nor argv[0] matters. The
  // error_code overload reports a failure instead of throwing.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::wrap("get exe path error", Error(ec.message()));
  // For "/opt/app/tool" this gives "/opt/app".
  return exe.parent_path().string();
}

}  // namespace veyra::helpers
