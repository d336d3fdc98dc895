#include "relay/stream_bridge.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <span>

#include "base/coroutine.hpp"
#include "wire/frame_forwarder.hpp"
#include "wire/frame_header.hpp"
#include "wire/websocket_mask.hpp"
#include "wire/wire_pipe.hpp"

namespace varnwick::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {
// Bytes from the relay are decrypted into this much at a time, several messages at once.
constexpr std::size_t incomingBytes = 64 * 1024;

}  // namespace

StreamBridge::StreamBridge(tcp::socket socket, RelayConnection relay, std::optional<Resume> resume)
    : socket_(std::move(socket)), relay_(std::move(relay)), resume_(std::move(resume)) {}

StreamBridge::~StreamBridge() { release(); }

asio::awaitable<void> StreamBridge::run() {
  std::vector<std::byte> arrived;
  std::optional<wire::FrameForwarder> resumed;
  wire::WirePipe* wire = nullptr;
  if (resume_) {
    wire = resume_->wire;
    arrived = std::move(resume_->arrived);
    resumed = resume_->frames;
  } else {
    wire = relay_.takeWire(arrived);
  }
  if (wire == nullptr) co_return;
  // Local reads go through a plain pipe as well; writes to the local side gather whole
  // messages straight from the decrypted bytes.
  wire::WirePipe local(socket_, nullptr);
  try {
    co_await (localToRelay(local, *wire) || relayToLocal(*wire, std::move(arrived), resumed));
  } catch (const boost::system::system_error&) {
    // A direction interrupted while the other finished; the bridge has ended either way.
  }
}

void StreamBridge::release() {
  if (released_) return;
  released_ = true;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
  relay_.drop();
}

asio::awaitable<void> StreamBridge::localToRelay(wire::WirePipe& local, wire::WirePipe& wire) {
  const auto chunk = std::span(frame_).subspan(frameHeaderBytes);
  for (;;) {
    // The local peer's end of stream, or a read error, ends the direction.
    const auto received = local.receive(chunk);
    if (received.ended) co_return;
    if (received.bytes == 0) {
      const bool ready = co_await local.readable();
      if (!ready) co_return;
      continue;
    }
    const std::size_t count = received.bytes;

    // A binary message in one frame, masked as a client's must be, its header just before it.
    wire::MaskKey key;
    if (!nextMaskKey(key)) co_return;
    static_assert(wire::frame_header::headerBytes(chunkBytes, true) <= frameHeaderBytes);
    const std::size_t headerBytes = wire::frame_header::headerBytes(count, true);
    std::byte* header = chunk.data() - headerBytes;
    wire::frame_header::writeHeader({header, headerBytes}, wire::frame_header::binaryOpcode, count, key);
    wire::applyMask(chunk.first(count), key, 0);
    wire.queue({header, headerBytes + count});

    // The message is written out before the next read.
    while (wire.unsent() > 0) {
      if (!wire.flush()) co_return;
      if (wire.unsent() == 0) break;
      const bool ready = co_await wire.writable();
      if (!ready) co_return;
    }
  }
}

bool StreamBridge::nextMaskKey(wire::MaskKey& key) {
  // Drawn from the random generator many at a time: a draw costs about as much as masking a
  // whole chunk.
  if (unusedMaskKeys_.empty()) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(maskKeys_.data()), static_cast<int>(maskKeys_.size())) !=
        1) {
      return false;
    }
    unusedMaskKeys_ = maskKeys_;
  }
  std::memcpy(key.data(), unusedMaskKeys_.data(), key.size());
  unusedMaskKeys_ = unusedMaskKeys_.subspan(key.size());
  return true;
}

asio::awaitable<void> StreamBridge::relayToLocal(wire::WirePipe& wire, std::vector<std::byte> arrived,
                                                 std::optional<wire::FrameForwarder> resumed) {
  auto frames = resumed ? *resumed : wire::FrameForwarder::serverFramesAsBytes(largestIncomingMessage);
  // Left uninitialised: only what was read into it is ever used.
  const std::size_t size = std::max(incomingBytes, arrived.size() + wire::FrameForwarder::maxHeaderBytes);
  const auto bytes = std::make_unique_for_overwrite<std::byte[]>(size);
  const std::span<std::byte> buffer(bytes.get(), size);
  std::size_t filled = arrived.size();
  if (filled > 0) std::memcpy(buffer.data(), arrived.data(), filled);
  std::vector<asio::const_buffer> pieces;
  for (;;) {
    pieces.clear();
    const auto outcome = frames.forward(buffer.first(filled), [&pieces](std::span<const std::byte> piece) {
      pieces.emplace_back(piece.data(), piece.size());
    });
    const bool written = co_await writeLocal(pieces);
    if (!written || outcome.refused) co_return;
    std::memmove(buffer.data(), buffer.data() + outcome.used, filled - outcome.used);
    filled -= outcome.used;

    for (;;) {
      const auto received = wire.receive(buffer.subspan(filled));
      if (received.ended) co_return;
      filled += received.bytes;
      if (received.bytes > 0) break;
      const bool ready = co_await wire.readable();
      if (!ready) co_return;
    }
  }
}

asio::awaitable<bool> StreamBridge::writeLocal(std::vector<asio::const_buffer>& pieces) {
  // Several messages may leave in one write; each is whole and in order all the same.
  std::size_t first = 0;
  while (first < pieces.size()) {
    error_code error;
    auto sent = socket_.send(std::span(pieces).subspan(first), 0, error);
    if (error == asio::error::would_block) {
      auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_write, awaitTuple);
      if (waitError) co_return false;
      continue;
    }
    if (error) co_return false;
    for (; first < pieces.size() && sent >= pieces[first].size(); ++first) sent -= pieces[first].size();
    if (first < pieces.size()) pieces[first] += sent;
  }
  co_return true;
}

}  // namespace varnwick::relay
