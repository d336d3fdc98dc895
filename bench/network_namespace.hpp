// A named network namespace (as `ip netns add` makes it) that the calling thread can step into
// for a while: sockets it opens there, threads it starts and programs it runs belong to that
// namespace for good, whichever namespace the thread is in afterwards.
#pragma once

#include <string>

namespace varnwick::bench {

class NetworkNamespace {
 public:
  // Opens /run/netns/NAME; throws when there is none.
  explicit NetworkNamespace(const std::string& name);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs `work` with the calling thread in this namespace and puts it back where it was after,
  // also when `work` throws.
  template <class Work>
  auto run(Work work) const {
    const Entered entered(*this);
    return work();
  }

 private:
  class Entered {
   public:
    explicit Entered(const NetworkNamespace& into);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    int before_;
  };

  std::string name_;
  int descriptor_;
};

}  // namespace varnwick::bench
