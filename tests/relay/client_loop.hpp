// The client's side of a relay test: one io_context on a thread of its own, as every
// relay-facing thread of the program has, and a way to run a coroutine on it and wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace varnwick::testing {

class ClientLoop {
 public:
  ClientLoop() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~ClientLoop() { stop(); }
  ClientLoop(const ClientLoop&) = delete;
  ClientLoop& operator=(const ClientLoop&) = delete;

  boost::asio::io_context& context() { return io_; }

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }

  // Runs `task` to its end on the loop's thread. A task that does not end in time stops the
  // loop, so nothing runs on against the test's locals, and throws.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto done = start(std::move(task));
    if (done.wait_for(timeout) != std::future_status::ready) {
      stop();
      throw std::runtime_error("the client task did not end in time");
    }
    return done.get();
  }

  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace varnwick::testing
