#include "tests/support/program_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace varnwick::testing {

ProgramProcess::ProgramProcess(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments,
                               const std::map<std::string, std::optional<std::string>>& environment) {
  std::string pattern = (std::filesystem::temp_directory_path() / "varnwick-run-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make an output folder");
  outputFolder_ = pattern;

  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string_view::npos)
      variables[std::string(text.substr(0, equals))] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> envText;
  envText.reserve(variables.size());
  for (const auto& [name, value] : variables) envText.push_back(std::string(name).append("=").append(value));
  std::vector<char*> envp;
  envp.reserve(envText.size() + 1);
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> argvText{program.string()};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(argvText.size() + 1);
  for (auto& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);

  const std::string outPath = (outputFolder_ / "stdout").string();
  const std::string errPath = (outputFolder_ / "stderr").string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that dies (a crash, a ctest time-out) takes its programs with it instead of leaving
    // them holding the fixed ports for the next test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The child must not inherit the test's blocked signals or its open sockets.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // One call: closing each possible descriptor in turn costs milliseconds, which the benches
    // would count against every short command they time.
    if (close_range(3, ~0U, 0) != 0)
      for (int fd = 3; fd < 1024; ++fd) close(fd);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

ProgramProcess::~ProgramProcess() {
  if (!status_) stop();
  std::error_code ignored;
  std::filesystem::remove_all(outputFolder_, ignored);
}

bool ProgramProcess::running() {
  if (status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

std::optional<int> ProgramProcess::waitForExit(std::chrono::milliseconds timeout) {
  // Woken by the end itself: the benches time short commands with this, where a polling wait
  // would add its own interval to every one.
  if (!status_) {
    if (const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)); process >= 0) {
      pollfd ended{process, POLLIN, 0};
      ::poll(&ended, 1, static_cast<int>(timeout.count()));
      ::close(process);
      running();
    } else {
      eventually([this] { return !running(); }, timeout);
    }
  }
  return status_;
}

int ProgramProcess::stop() {
  if (status_) return *status_;
  kill(pid_, SIGTERM);
  if (!waitForExit(std::chrono::seconds(10))) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = status;
  }
  return *status_;
}

static std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ProgramProcess::standardOutput() const { return readAll(outputFolder_ / "stdout"); }
std::string ProgramProcess::standardError() const { return readAll(outputFolder_ / "stderr"); }

bool waitForPort(std::uint16_t port, std::chrono::milliseconds timeout) {
  return eventually(
      [port] {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect({boost::asio::ip::address_v4::loopback(), port}, error);
        return !error;
      },
      timeout);
}

}  // namespace varnwick::testing
