// Bytes waiting between a socket and the code that reads or writes them, in order.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

namespace varnwick::wire {

class ByteQueue {
 public:
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::span<const std::byte> data() const { return {bytes_.get() + begin_, size()}; }

  void consume(std::size_t count) {
    begin_ += count;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // At least `count` bytes of room after what is held, for a read to fill; commit() what it did.
  std::span<std::byte> space(std::size_t count) {
    if (capacity_ - end_ < count) {
      const std::size_t held = size();
      if (capacity_ - held >= count) {
        // Room enough once what is held moves to the front.
        if (held > 0) std::memmove(bytes_.get(), bytes_.get() + begin_, held);
      } else {
        // Left uninitialised: every byte is written before it is read.
        auto larger = std::make_unique_for_overwrite<std::byte[]>(held + count);
        if (held > 0) std::memcpy(larger.get(), bytes_.get() + begin_, held);
        bytes_ = std::move(larger);
        capacity_ = held + count;
      }
      begin_ = 0;
      end_ = held;
    }
    return {bytes_.get() + end_, capacity_ - end_};
  }
  void commit(std::size_t count) { end_ += count; }
  // Gives the room back when nothing is held: a queue that is seldom used holds no memory.
  void release() {
    if (!empty()) return;
    bytes_.reset();
    capacity_ = 0;
  }
  void append(std::span<const std::byte> more) {
    std::memcpy(space(more.size()).data(), more.data(), more.size());
    commit(more.size());
  }

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace varnwick::wire
