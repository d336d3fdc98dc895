// The parent's side of the link fleet: starts the workers, hands them their share of links and
// reads their one-line answers, every read bounded.
#include "bench/capacity_links.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "tests/support/program_process.hpp"

namespace varnwick::bench::capacity {

using Clock = std::chrono::steady_clock;

// One worker process and the two pipes to it.
class LinkWorker {
 public:
  explicit LinkWorker(const std::vector<std::string>& arguments) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
      throw std::runtime_error("cannot make the pipes of a link worker");
    std::vector<std::string> text{"varnwick_capacity_bench", std::string(linkWorkerFlag)};
    text.insert(text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(text.size() + 1);
    for (auto& word : text) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot start a link worker (fork failed)");
    if (pid_ == 0) {
      // A bench that dies takes its workers and their thousands of connections with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(toChild[0], STDIN_FILENO);
      dup2(fromChild[1], STDOUT_FILENO);
      if (close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < 1024; ++fd) close(fd);
      execv("/proc/self/exe", argv.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    toChild_ = toChild[1];
    fromChild_ = fromChild[0];
  }

  ~LinkWorker() {
    // The end of its input ends the worker, which drops its links.
    close(toChild_);
    close(fromChild_);
    int status = 0;
    if (!testing::eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                             std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }

  LinkWorker(const LinkWorker&) = delete;
  LinkWorker& operator=(const LinkWorker&) = delete;

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (write(toChild_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("a link worker has gone");
  }

  // The worker's next line, or nothing when it ended or `deadline` passed first.
  std::optional<std::string> receive(Clock::time_point deadline) {
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd readable{fromChild_, POLLIN, 0};
      if (poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
      if (readable.revents == 0) continue;
      char buffer[512];
      const ssize_t n = read(fromChild_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string pending_;
};

namespace {

// "WORD N M REST": the word checked, the two numbers and the rest of the line.
struct Answer {
  long first = 0;
  long second = 0;
  std::string rest;
};

Answer parseAnswer(const std::optional<std::string>& line, const std::string& word,
                   const std::string& waitedFor) {
  if (!line) throw std::runtime_error("a link worker ended or did not answer in time (" + waitedFor + ")");
  std::istringstream fields(*line);
  std::string seen;
  Answer answer;
  if (!(fields >> seen >> answer.first >> answer.second) || seen != word)
    throw std::runtime_error("a link worker answered \"" + *line + "\" (" + waitedFor + ")");
  std::getline(fields >> std::ws, answer.rest);
  return answer;
}

}  // namespace

LinkFleet::LinkFleet(LinkServer server) : server_(std::move(server)) {}

LinkFleet::~LinkFleet() = default;

void LinkFleet::grow(int count, int perProcess, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  const std::size_t firstNew = workers_.size();
  for (int offset = 0; offset < count; offset += perProcess) {
    const int share = std::min(perProcess, count - offset);
    workers_.push_back(std::make_unique<LinkWorker>(
        std::vector<std::string>{std::to_string(server_.port), server_.caFile.string(), server_.token,
                                 std::to_string(links_ + offset), std::to_string(share), server_.groups}));
  }
  long registered = 0;
  for (std::size_t i = firstNew; i < workers_.size(); ++i) {
    const auto answer = parseAnswer(workers_[i]->receive(deadline), "opened", "registering links");
    if (answer.second > 0) {
      throw std::runtime_error(std::to_string(answer.second) +
                               " links of a worker failed to register, the first: " + answer.rest);
    }
    registered += answer.first;
  }
  if (registered != count)
    throw std::runtime_error(std::to_string(registered) + " of " + std::to_string(count) +
                             " links registered");
  links_ += count;
}

LinkCensus LinkFleet::census(Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (auto& worker : workers_) worker->send("census");
  LinkCensus total;
  for (auto& worker : workers_) {
    const auto answer = parseAnswer(worker->receive(deadline), "census", "counting links");
    total.alive += answer.first;
    total.pings += answer.second;
  }
  return total;
}

}  // namespace varnwick::bench::capacity
