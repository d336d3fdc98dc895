#include "relay/tunnel_stream.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "wire/frame_header.hpp"
#include "wire/wire_pipe.hpp"

namespace varnwick::relay {

namespace {

// How much of the relay's stream is read at once, as the bridge reads it.
constexpr std::size_t incomingBytes = 64 * 1024;

}  // namespace

TunnelStream::TunnelStream(RelayConnection& relay)
    : forwarder_(wire::FrameForwarder::serverFramesAsBytes(largestIncomingMessage)) {
  std::vector<std::byte> arrived;
  wire_ = relay.takeWire(arrived);
  frames_.resize(std::max(incomingBytes, arrived.size() + wire::FrameForwarder::maxHeaderBytes));
  std::copy(arrived.begin(), arrived.end(), frames_.begin());
  filled_ = arrived.size();
}

boost::asio::awaitable<bool> TunnelStream::receive(std::string& into) {
  if (wire_ == nullptr || ended_) co_return false;
  const auto buffer = std::span(frames_);
  for (;;) {
    std::size_t added = 0;
    const auto outcome = forwarder_.forward(buffer.first(filled_), [&](std::span<const std::byte> piece) {
      into.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      added += piece.size();
    });
    if (outcome.refused) {
      ended_ = true;
      co_return false;
    }
    std::memmove(buffer.data(), buffer.data() + outcome.used, filled_ - outcome.used);
    filled_ -= outcome.used;
    if (added > 0) co_return true;

    for (;;) {
      const auto received = wire_->receive(buffer.subspan(filled_));
      if (received.ended) {
        ended_ = true;
        co_return false;
      }
      filled_ += received.bytes;
      if (received.bytes > 0) break;
      if (!co_await wire_->readable()) {
        ended_ = true;
        co_return false;
      }
    }
  }
}

boost::asio::awaitable<bool> TunnelStream::send(std::string_view bytes) {
  if (wire_ == nullptr || ended_) co_return false;
  // One frame of a binary message, masked as a client's must be.
  wire::MaskKey key;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
    co_return false;
  std::array<std::byte, wire::frame_header::maxBytes> header;
  const std::size_t headerBytes =
      wire::frame_header::writeHeader(header, wire::frame_header::binaryOpcode, bytes.size(), key);
  std::vector<std::byte> frame(headerBytes + bytes.size());
  std::memcpy(frame.data(), header.data(), headerBytes);
  if (!bytes.empty()) std::memcpy(frame.data() + headerBytes, bytes.data(), bytes.size());
  wire::applyMask(std::span(frame).subspan(headerBytes), key, 0);
  wire_->queue(frame);
  while (wire_->unsent() > 0) {
    if (!wire_->flush()) co_return false;
    if (wire_->unsent() == 0) break;
    if (!co_await wire_->writable()) co_return false;
  }
  co_return true;
}

StreamBridge::Resume TunnelStream::handOver() {
  frames_.resize(filled_);
  return StreamBridge::Resume{std::exchange(wire_, nullptr), std::move(frames_), forwarder_};
}

}  // namespace varnwick::relay
