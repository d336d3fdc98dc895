/*
 * Measures the CPU time this machine spends on moving bytes through loopback sockets and on
 * AES-256-GCM, and scales it to a gigabyte. The forwarder runs on the calling thread between a
 * sender and a receiver thread, so that per-thread accounting leaves their work out. Both
 * measurements check what came through before they return a figure, and throw if it is wrong.
 */
#include "bench/cpu_floor.hpp"

#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace varnwick::bench {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t messageBytes = 16 * 1024;

// User plus system time of the calling thread alone, so the two readings of a measurement must be
// taken on the same thread. 1 s and 250000 µs count as 1.25.
double threadCpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_THREAD, &use);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// A connected pair of loopback sockets: what one side writes, the other reads.
struct Link {
  // Connecting before accepting works on a single thread because the kernel completes the
  // connection in the listening socket's queue. Port 0 lets the kernel choose, and local_endpoint
  // tells which port it took.
  Link(asio::io_context& io) : near(io), far(io) {
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
  }
  tcp::socket near;
  tcp::socket far;
};

}  // namespace

double forwardingCpuPerGigabyte(std::size_t readBytes, std::uint64_t bytes) {
  asio::io_context io;
  Link in(io);
  Link out(io);
  // No call throws: a failure ends a side, the sockets' closing ends the others, and the count
  // of bytes tells.
  std::thread sender([&in, bytes] {
    const std::vector<char> message(messageBytes, 'x');
    boost::system::error_code error;
    for (std::uint64_t sent = 0; sent < bytes && !error; sent += messageBytes) {
      // The last write is cut to what remains: 40000 bytes go out as 16384, 16384 and 7232.
      asio::write(in.near, asio::buffer(message.data(), std::min<std::uint64_t>(messageBytes, bytes - sent)),
                  error);
    }
    // Gives the forwarder its end of stream; without it the read loop below would wait for ever
    // after the last byte.
    in.near.shutdown(tcp::socket::shutdown_send, error);
  });
  // Written by the receiver thread and read here only after its join, so it needs no atomic.
  std::uint64_t received = 0;
  std::thread receiver([&out, &received] {
    std::vector<char> sink(1 << 20);
    boost::system::error_code error;
    while (const auto got = out.far.read_some(asio::buffer(sink), error)) received += got;
  });

  const double before = threadCpuSeconds();
  std::vector<char> buffer(readBytes);
  boost::system::error_code error;
  std::uint64_t forwarded = 0;
  // read_some returns 0 both at the end of the stream and on an error, and either ends the loop.
  while (const auto got = in.far.read_some(asio::buffer(buffer), error)) {
    asio::write(out.near, asio::buffer(buffer.data(), got), error);
    if (error) break;
    forwarded += got;
  }
  const double used = threadCpuSeconds() - before;
  // Both closes must precede the joins. Closing out.near ends the receiver's reading, and closing
  // in.far makes a sender that is still writing fail, as happens when the forwarder stopped early.
  in.far.close(error);
  out.near.close(error);
  sender.join();
  receiver.join();
  if (forwarded != bytes || received != bytes)
    throw std::runtime_error("cpu floor: the forwarder lost bytes");
  // 2 CPU seconds for 4,000,000,000 bytes give 0.5. bytes must not be zero.
  return used / (static_cast<double>(bytes) / 1e9);
}

double sealAndOpenCpuPerGigabyte(std::uint64_t bytes) {
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> seal(EVP_CIPHER_CTX_new(),
                                                                             EVP_CIPHER_CTX_free);
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> open(EVP_CIPHER_CTX_new(),
                                                                             EVP_CIPHER_CTX_free);
  const std::array<unsigned char, 32> key{};
  std::array<unsigned char, 12> nonce{};
  const std::vector<unsigned char> plain(messageBytes, 'x');
  std::vector<unsigned char> sealed(messageBytes);
  std::vector<unsigned char> opened(messageBytes);
  std::array<unsigned char, 16> tag{};
  // Cipher and key are set once, outside the timed part; each round then passes only a nonce, so
  // the key is not expanded again for every record.
  if (!seal || !open ||
      EVP_EncryptInit_ex(seal.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(open.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    throw std::runtime_error("cpu floor: no AES-256-GCM");
  }
  const double before = threadCpuSeconds();
  for (std::uint64_t done = 0; done < bytes; done += messageBytes) {
    // A new nonce per record, as TLS uses.
    ++nonce[11];
    int length = 0;
    int last = 0;
    // The chain stops at the first failure and its order is fixed: the tag exists only after the
    // encrypting Final, and must be set before the decrypting Final, which checks it. GCM output
    // is as long as its input, so both Final calls point just past the buffer and write nothing
    // there.
    const bool ok = EVP_EncryptInit_ex(seal.get(), nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                    EVP_EncryptUpdate(seal.get(), sealed.data(), &length, plain.data(), messageBytes) == 1 &&
                    EVP_EncryptFinal_ex(seal.get(), sealed.data() + length, &last) == 1 &&
                    EVP_CIPHER_CTX_ctrl(seal.get(), EVP_CTRL_GCM_GET_TAG, tag.size(), tag.data()) == 1 &&
                    EVP_DecryptInit_ex(open.get(), nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                    EVP_DecryptUpdate(open.get(), opened.data(), &length, sealed.data(), messageBytes) == 1 &&
                    EVP_CIPHER_CTX_ctrl(open.get(), EVP_CTRL_GCM_SET_TAG, tag.size(), tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(open.get(), opened.data() + length, &last) == 1;
    if (!ok) throw std::runtime_error("cpu floor: AES-256-GCM round failed");
  }
  const double used = threadCpuSeconds() - before;
  // Compares the last record only; the earlier ones were each vouched for by their tag.
  if (opened != plain) throw std::runtime_error("cpu floor: AES-256-GCM gave other bytes back");
  return used / (static_cast<double>(bytes) / 1e9);
}

}  // namespace varnwick::bench
