// The connections one worker thread serves, so that a shutdown can end each of them on its
// own thread. Used only from that thread.
#pragma once

#include <functional>
#include <list>

namespace varnwick::relay_server {

class SessionSet {
 public:
  using Closer = std::function<void()>;

  // Removes its closer when the connection ends.
  class Entry {
   public:
    Entry(SessionSet& set, std::list<Closer>::iterator position) : set_(set), position_(position) {}
    ~Entry() { set_.closers_.erase(position_); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    SessionSet& set_;
    std::list<Closer>::iterator position_;
  };

  // Adds a connection; one that arrives after closeAll() is closed at once.
  Entry add(Closer closer) {
    if (closing_) closer();
    return Entry(*this, closers_.insert(closers_.end(), std::move(closer)));
  }

  void closeAll() {
    closing_ = true;
    // A closer only cancels I/O, whose handlers run later, so the list stays as it is here.
    for (auto& closer : closers_) closer();
  }

 private:
  std::list<Closer> closers_;
  bool closing_ = false;
};

}  // namespace varnwick::relay_server
