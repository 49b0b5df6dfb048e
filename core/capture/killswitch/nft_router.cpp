#include <unistd.h>

#include "killswitch/nft.h"

namespace veyra::killswitch {

// A service's PATH may lack the sbin directories (and musl's default has none): the usual places first.
Status RunNftScript(const std::string& script) {
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft"}) {
    if (::access(path, X_OK) == 0) return RunNftProgram(path, script);
  }
  return RunNftProgram("nft", script);
}

}  // namespace veyra::killswitch
