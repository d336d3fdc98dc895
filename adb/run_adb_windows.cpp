// The only file that includes Boost.Process: it is header-only and heavy, so it is compiled once.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <boost/process/v2/windows/default_launcher.hpp>
// After Asio, which brings in <winsock2.h> before it.
#include <windows.h>

#include "adb/adb_output.hpp"
#include "adb/adb_tool.hpp"

namespace varnwick::adb {

namespace asio = boost::asio;
namespace process = boost::process::v2;

namespace {

// Everything Boost 1.81 gets wrong on Windows, set in one place just before CreateProcessW:
// - the command line: its own quoting mangles quotes and trailing backslashes and throws on an
//   empty argument, so the line is built here by the rules the child's C runtime parses by;
// - CREATE_NO_WINDOW: its process_creation_flags writes into the startup-info flags instead;
// - inheritance: the standard streams make it inherit every inheritable handle (the control
//   service's listening socket among them, which the ADB server that `adb start-server` leaves
//   running would keep open), so inheritance is narrowed to the three streams.
// Runs after process_stdio's setup, which has put the stream handles into the startup info.
class LaunchSetup {
 public:
  explicit LaunchSetup(std::wstring commandLine) : commandLine_(std::move(commandLine)) {}
  ~LaunchSetup() {
    if (!attributes_.empty()) DeleteProcThreadAttributeList(attributeList());
  }
  LaunchSetup(const LaunchSetup&) = delete;
  LaunchSetup& operator=(const LaunchSetup&) = delete;

  boost::system::error_code on_setup(process::windows::default_launcher& launcher,
                                     const std::filesystem::path&, std::wstring& commandLine) {
    commandLine = commandLine_;
    launcher.creation_flags |= CREATE_NO_WINDOW;

    const auto& startup = launcher.startup_info.StartupInfo;
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
      if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
      if (std::find(inherited_.begin(), inherited_.end(), handle) == inherited_.end())
        inherited_.push_back(handle);
    }
    if (inherited_.empty()) {
      launcher.inherit_handles = false;
      return {};
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes_.resize(size);
    if (!InitializeProcThreadAttributeList(attributeList(), 1, 0, &size)) return lastError();
    if (!UpdateProcThreadAttribute(attributeList(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_.data(),
                                   inherited_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      auto error = lastError();
      DeleteProcThreadAttributeList(attributeList());
      attributes_.clear();
      return error;
    }
    launcher.startup_info.lpAttributeList = attributeList();
    return {};
  }

 private:
  static boost::system::error_code lastError() {
    return {static_cast<int>(GetLastError()), boost::system::system_category()};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST attributeList() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_.data());
  }

  std::wstring commandLine_;
  std::vector<HANDLE> inherited_;
  std::vector<unsigned char> attributes_;
};

// One word of the command line as the C runtime's argument parser reads it back: quoted when
// empty or holding white space or a quote; backslashes are doubled only before a quote,
// including the closing one.
void appendArgument(std::wstring& line, std::wstring_view word) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += word;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t character : word) {
    if (character == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(character == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += character;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

Result<std::wstring> wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length == 0)
    return ErrorText{describeError({static_cast<int>(GetLastError()), boost::system::system_category()})};
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, result.data(), length);
  return result;
}

// The program's path is always quoted: a folder name may hold spaces, and no path ends in a
// backslash or holds a quote.
Result<std::wstring> commandLine(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments) {
  std::wstring line = L'"' + program.native() + L'"';
  for (const auto& argument : arguments) {
    auto word = wide(argument);
    if (!word) return word.error();
    line += L' ';
    appendArgument(line, *word);
  }
  return line;
}

}  // namespace

Result<AdbRun> runAdb(const AdbTool& tool, const std::vector<std::string>& arguments) {
  auto program = tool.locate();
  if (!program) return program.error();
  auto line = commandLine(*program, arguments);
  if (!line) return line.error();

  asio::io_context context;
  asio::readable_pipe out(context);
  asio::readable_pipe err(context);
  boost::system::error_code error;
  LaunchSetup setup(std::move(*line));
  // No arguments for Boost itself: the setup replaces the whole command line. The executor
  // form, because Boost 1.81's context form drops the error code and throws instead.
  // `auto`: Boost 1.81 loses the process handle when converting a process to another executor type.
  auto child = process::default_process_launcher()(context.get_executor(), error, *program,
                                                   std::vector<std::wstring>{},
                                                   process::process_stdio{nullptr, out, err}, setup);
  if (error) return ErrorText{describeError(error)};

  return detail::awaitAdbRun(context, child, out, err);
}

}  // namespace varnwick::adb
