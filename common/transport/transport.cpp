#include "transport/transport.h"

#include "helpers/addr.h"
#include "log/log.h"
#include "transport/command.h"

namespace veyra::transport {

LinkBase::LinkBase(std::stop_token ctx, CommandCallback callback, LinkTraits traits)
    : ctx_(std::move(ctx)), traits_(traits), callback_(std::move(callback)) {
  wbuf_.reserve(65536);
}

// The concrete transport has called teardown by now; this only makes sure no task outlives the base.
LinkBase::~LinkBase() {
  dropStopHook();
  joinTasks();
}

void LinkBase::startTasks(framereader::ByteSource& source) {
  {
    // A context cancelled already shuts the connection here, and the read task sees a normal end at once.
    std::lock_guard lock(hookMu_);
    stopHook_.emplace(ctx_, [this] { shutConnection(); });
  }
  readTask_ = std::thread([this, &source] { readLoop(source); });
}

void LinkBase::Close() {
  // Concurrent callers return once the first has shut the connection.
  std::call_once(closeOnce_, [this] {
    closed_.store(true);  // before the shut: the read task's failure is then a normal end
    shutConnection();
    fail(std::nullopt);
  });
}

Status LinkBase::Wait() {
  std::optional<Error> report = reports_.Take();
  Close();
  dropStopHook();
  joinTasks();
  waitConnection();
  if (report) return *report;
  return {};
}

void LinkBase::teardown() {
  Close();
  dropStopHook();
  joinTasks();
}

void LinkBase::dropStopHook() {
  std::lock_guard lock(hookMu_);
  stopHook_.reset();  // waits for a shut already under way on the cancelling task
}

void LinkBase::joinTasks() {
  const auto self = std::this_thread::get_id();
  if (self == readTask_.get_id()) return;
  std::call_once(joinOnce_, [this] {
    if (readTask_.joinable()) readTask_.join();
  });
}

void LinkBase::Attach(BatchSink* sink) { sink_.Attach(sink); }

Status LinkBase::Write(const PacketBatch& batch) {
  if (closed_.load()) return Error("use of closed network connection");
  Status written;
  {
    std::lock_guard lock(writeMu_);
    // Frames the capture device laid out back to back go out from their block. A batch in several pieces is
    // encoded into one buffer instead: written piece by piece, each piece would end in a short TLS record
    // and a segment of its own.
    if (framereader::FrameRuns(batch, runs_) && runs_.size() <= 1) {
      if (runs_.empty()) return {};
      written = connWrite(runs_.front());
    } else {
      if (!framereader::EncodeBatch(batch, wbuf_)) return {};
      written = connWrite(wbuf_);
    }
  }
  // A write that Close cut short fails as any write after it does.
  if (!written && closed_.load()) return Error("use of closed network connection");
  return written;
}

Status LinkBase::callRaw(std::string_view cmd, std::string_view rawData) {
  Command request;
  request.Type = kTypeRequest;
  request.RequestId = reqId_.fetch_add(1) + 1;
  request.Cmd = std::string(cmd);
  request.Data = std::string(rawData);
  auto encoded = EncodeCommand(request);
  if (!encoded) return encoded.error();
  return Write(PacketBatch{Packet::Copy(std::string_view(*encoded))});
}

void LinkBase::readLoop(framereader::ByteSource& source) {
  framereader::FrameReader reader(source);
  for (;;) {
    framereader::Frames frames = reader.ReadPackets();
    // Once closed, what was still buffered is dropped: no command and no packet is acted on after Close.
    if (closed_.load()) {
      fail(std::nullopt);
      break;
    }
    if (frames.err) {
      if (normalEnd()) {
        fail(std::nullopt);
      } else {
        Error err = *frames.err;
        if (!framereader::IsEndOfStream(err)) log::error("read error", {log::Err(err)});
        if (!traits_.readErrorPhrase.empty()) err = Error::wrap(traits_.readErrorPhrase, err);
        fail(std::move(err));
      }
      break;
    }
    // Commands first: a command that followed a packet on the wire is acted on before the packet is
    // delivered.
    for (const Packet& command : frames.commands) {
      if (closed_.load()) break;
      inputCommand(command);
    }
    if (closed_.load()) {
      fail(std::nullopt);
      break;
    }
    if (!frames.packets.empty() && !deliver(frames.packets)) break;
  }
}

void LinkBase::inputCommand(const Packet& payload) {
  auto decoded = DecodeCommand(payload.text());
  if (!decoded) {
    log::error("unmarshal command error", {{"data", helpers::DataDigest(payload.text())}, log::Err(decoded.error())});
    return;
  }
  const Command& in = *decoded;
  Result<std::optional<nlohmann::json>> result = Error("command callback missing");
  try {
    result = callback_(in.Cmd, in.Data);
  } catch (const std::exception& e) {
    result = Error::format("command callback threw: {}", e.what());
  }
  if (!result) {
    log::error("command callback error",
               {log::Err(result.error()), {"cmd", in.Cmd}, {"data", helpers::DataDigest(in.Data)}});
  }
  // Responses and notifications are never answered.
  if (in.Type == kTypeResponse) return;

  Command response;
  response.Type = kTypeResponse;
  response.RequestId = in.RequestId;
  response.Cmd = in.Cmd;
  if (!result) {
    response.Error = result.error().message();
  } else if (result->has_value()) {
    try {
      response.Data = (*result)->dump();
    } catch (const std::exception& e) {
      response.Error = std::string("marshal response error: ") + e.what();
    }
  }
  auto encoded = EncodeCommand(response);
  if (!encoded) {
    log::error("command callback error", {log::Err(encoded.error()), {"cmd", in.Cmd}});
    return;
  }
  if (auto written = Write(PacketBatch{Packet::Copy(std::string_view(*encoded))}); !written) {
    fail(Error::wrap("write command response error", written.error()));
  }
}

bool LinkBase::deliver(PacketBatch& batch) {
  Status delivered;
  try {
    delivered = sink_.With([&](BatchSink& sink) { return sink.Take(batch); }, Status{});
  } catch (const std::exception& e) {
    delivered = Error::format("receiver threw: {}", e.what());
  }
  if (!delivered) {
    fail(Error::wrap("transport error from receiver callback", delivered.error()));
    return false;
  }
  return true;
}

}  // namespace veyra::transport
