// Bytes waiting between a socket and the code that reads or writes them, in order.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

namespace varnwick::relay {

class ByteQueue {
 public:
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::span<const std::byte> data() const { return {bytes_.data() + begin_, size()}; }

  void consume(std::size_t count) {
    begin_ += count;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // At least `count` bytes of room after what is held, for a read to fill; commit() what it did.
  std::span<std::byte> space(std::size_t count) {
    if (bytes_.size() - end_ < count) {
      std::memmove(bytes_.data(), bytes_.data() + begin_, size());
      end_ -= begin_;
      begin_ = 0;
      if (bytes_.size() - end_ < count) bytes_.resize(end_ + count);
    }
    return {bytes_.data() + end_, bytes_.size() - end_};
  }
  void commit(std::size_t count) { end_ += count; }
  void append(std::span<const std::byte> more) {
    std::memcpy(space(more.size()).data(), more.data(), more.size());
    commit(more.size());
  }

 private:
  std::vector<std::byte> bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace varnwick::relay
