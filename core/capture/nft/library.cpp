/*
 * Runs an nftables script inside this process, through a libnftables context created and freed
 * within the call. Output and errors are buffered in the context instead of printed, and a failure
 * is reported from that buffer.
 */
#include <nftables/libnftables.h>

#include <memory>

#include "base/text.h"
#include "nft/nft.h"

namespace veyra::nft {

namespace {

struct CtxFree {
  void operator()(nft_ctx* c) const { nft_ctx_free(c); }
};

}  // namespace

Status RunScript(const std::string& script) {
  std::unique_ptr<nft_ctx, CtxFree> ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return Error("nftables context unavailable");
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  if (nft_run_cmd_from_buffer(ctx.get(), script.c_str()) != 0) {
    std::string_view err = TrimSpace(nft_ctx_get_error_buffer(ctx.get()));
    // Without a newline, find gives npos and substr keeps the whole message.
    err = TrimSpace(err.substr(0, err.find('\n')));
    return Error(err.empty() ? "nftables refused the rules" : std::string(err));
  }
  return {};
}

}  // namespace veyra::nft
