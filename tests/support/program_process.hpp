// Runs a real program of ours (the headless client, the relay server) as a child process for
// an end-to-end test, with its output kept in files, and ends it with the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnwick::testing {

class ProgramProcess {
 public:
  // Starts `program` with `arguments`; `environment` entries are added to (or, with no value,
  // removed from) this process's environment.
  ProgramProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments = {},
                 const std::map<std::string, std::optional<std::string>>& environment = {});
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends SIGTERM and waits for the exit; the exit status as waitpid gives it.
  int stop();
  // Waits up to `timeout` for the process to end by itself; its status, or nothing.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  bool running();

  std::string standardOutput() const;
  std::string standardError() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path outputFolder_;
};

// True once something accepts TCP connections on 127.0.0.1:port, false after `timeout`.
bool waitForPort(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Polls `condition` every 20 ms until it holds or `timeout` passes; returns its last value.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace varnwick::testing
