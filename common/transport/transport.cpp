#include "transport/transport.h"

#include "log/log.h"
#include "transport/command.h"

namespace veyra::transport {

LinkBase::LinkBase(std::stop_token ctx, CommandCallback callback, LinkTraits traits)
    : ctx_(std::move(ctx)), traits_(traits), callback_(std::move(callback)) {
  wbuf_.reserve(65536);
  // Until OnReceive, incoming batches are accepted and discarded.
  receiver_ = std::make_shared<const Receiver>([](PacketBatch&) { return Status{}; });
}

LinkBase::~LinkBase() { joinTasks(); }

void LinkBase::startTasks(framereader::ByteSource& source) {
  read_task_ = std::thread([this, &source] { readLoop(source); });
  deliver_task_ = std::thread([this] { deliverLoop(); });
}

void LinkBase::joinTasks() {
  const auto self = std::this_thread::get_id();
  if (self == read_task_.get_id() || self == deliver_task_.get_id()) return;
  std::call_once(join_once_, [this] {
    if (read_task_.joinable()) read_task_.join();
    if (deliver_task_.joinable()) deliver_task_.join();
  });
}

void LinkBase::OnReceive(Receiver receiver) {
  auto next = std::make_shared<const Receiver>(std::move(receiver));
  std::lock_guard lock(qmu_);
  receiver_ = std::move(next);
}

Status LinkBase::Write(const PacketBatch& batch) {
  std::lock_guard lock(write_mu_);
  if (!framereader::EncodeBatch(batch, wbuf_)) return {};
  return connWrite(wbuf_);
}

Status LinkBase::callRaw(std::string_view cmd, std::string_view raw_data) {
  Command request;
  request.Type = kTypeRequest;
  request.RequestId = req_id_.fetch_add(1) + 1;
  request.Cmd = std::string(cmd);
  request.Data = std::string(raw_data);
  auto encoded = EncodeCommand(request);
  if (!encoded) return encoded.error();
  return Write(PacketBatch{Packet::Copy(std::string_view(*encoded))});
}

void LinkBase::fail(std::optional<Error> err) noexcept {
  try {
    std::lock_guard lock(report_mu_);
    if (reports_.size() >= 2) return;
    reports_.push_back(std::move(err));
    report_cv_.notify_all();
  } catch (const std::exception& e) {
    log::error(traits_.panic_message, {{"recover", e.what()}});
  } catch (...) {
    log::error(traits_.panic_message, {{"recover", "unknown"}});
  }
}

std::optional<Error> LinkBase::takeReport() {
  std::unique_lock lock(report_mu_);
  report_cv_.wait(lock, [this] { return !reports_.empty(); });
  std::optional<Error> first = std::move(reports_.front());
  reports_.pop_front();
  return first;
}

void LinkBase::closeQueue() {
  {
    std::lock_guard lock(qmu_);
    qdone_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

void LinkBase::readLoop(framereader::ByteSource& source) {
  framereader::FrameReader reader(source);
  for (;;) {
    framereader::Frames frames = reader.ReadPackets();
    if (frames.err) {
      if (normalEnd()) {
        fail(std::nullopt);
      } else {
        Error err = *frames.err;
        if (!framereader::IsEndOfStream(err)) log::error("read error", {log::Err(err)});
        if (!traits_.read_error_phrase.empty()) err = Error::wrap(traits_.read_error_phrase, err);
        fail(std::move(err));
      }
      break;
    }
    // Commands first: a command that followed a packet on the wire is acted on before the packet is
    // delivered.
    for (const Packet& command : frames.commands) inputCommand(command);
    if (!frames.packets.empty()) push(frames.packets);
  }
  closeQueue();
}

void LinkBase::inputCommand(const Packet& payload) {
  auto decoded = DecodeCommand(payload.text());
  if (!decoded) {
    log::error("unmarshal command error", {{"data", std::string(payload.text())}, log::Err(decoded.error())});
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
    log::error("command callback error", {log::Err(result.error()), {"cmd", in.Cmd}, {"data", in.Data}});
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

void LinkBase::push(PacketBatch& packets) {
  {
    std::unique_lock lock(qmu_);
    // The limit is checked before appending only, so one large batch may take the queue above it.
    not_full_.wait(lock, [this] { return qpending_.size() < traits_.queue_limit || qdone_; });
    if (qpending_.empty()) {
      qpending_.swap(packets);
    } else {
      qpending_.insert(qpending_.end(), std::make_move_iterator(packets.begin()),
                       std::make_move_iterator(packets.end()));
    }
  }
  not_empty_.notify_one();
}

void LinkBase::deliverLoop() {
  PacketBatch batch;  // the list storage alternates with the queue's
  for (;;) {
    std::shared_ptr<const Receiver> receiver;
    {
      std::unique_lock lock(qmu_);
      not_empty_.wait(lock, [this] { return !qpending_.empty() || qdone_; });
      // Packets still queued when the queue closes are delivered first.
      if (qpending_.empty()) return;
      batch.clear();
      batch.swap(qpending_);
      receiver = receiver_;
    }
    not_full_.notify_all();
    Status delivered;
    try {
      delivered = (*receiver)(batch);
    } catch (const std::exception& e) {
      delivered = Error::format("receiver threw: {}", e.what());
    }
    if (!delivered) {
      fail(Error::wrap("transport error from receiver callback", delivered.error()));
      return;
    }
  }
}

}  // namespace veyra::transport
