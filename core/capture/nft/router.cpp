#include <unistd.h>

#include "nft/nft.h"

namespace veyra::nft {

// A service's PATH may lack the sbin directories (and musl's default has none): the usual places first.
Status RunScript(const std::string& script) {
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft"}) {
    if (::access(path, X_OK) == 0) return RunProgram(path, script);
  }
  return RunProgram("nft", script);
}

}  // namespace veyra::nft
