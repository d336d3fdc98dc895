/*
 * Keeps a JSON state on disk by replacing the whole file, and decides when to do so. changed() and
 * touched() only set a flag under mutex_ and wake the saver thread; run() waits out the matching
 * delay, clears the flags, then takes the snapshot and writes it with mutex_ released. A failed
 * save marks the state dirty again, so it is retried until one succeeds. Destruction cuts the
 * waiting short and joins the thread after a last save of whatever is pending.
 */
#include "relay-server/shared/port_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "relay-server/shared/relay_log.hpp"

namespace varnwick::relay_server {

namespace {

// The code is a parameter because later calls may overwrite errno. On Linux, 13 gives "...:
// Permission denied (os error 13)".
ErrorText osError(const std::string& what, int code) {
  return ErrorText{what + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")"};
}

// Every byte, through short writes and interruptions.
bool writeAll(int descriptor, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // If 4 of 10 bytes were taken, the next call starts at offset 4 with 6 left. Empty text makes
    // no call and succeeds.
    const auto written = ::write(descriptor, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

PortStore::PortStore(std::filesystem::path directory)
    : directory_(std::move(directory)), file_(directory_ / "ports.json") {}

Result<std::optional<nlohmann::json>> PortStore::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int code = errno;
    // No file yet is a normal first start, so it gives an empty optional and not an error.
    if (code == ENOENT) return std::optional<nlohmann::json>{};
    return osError("cannot read " + file.string(), code);
  }
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, the parser returns a discarded value for bad input, and an empty file
  // counts as bad input too.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded()) return ErrorText{file.string() + " is not valid JSON"};
  return std::optional<nlohmann::json>{std::move(parsed)};
}

Result<std::optional<nlohmann::json>> PortStore::load() const { return read(file_); }

bool PortStore::setAside() const {
  std::error_code error;
  std::filesystem::rename(file_, file_.string() + ".damaged", error);
  return !error;
}

std::optional<ErrorText> PortStore::save(const std::string& text) const {
  std::error_code ignored;
  // The service manager makes the directory; by hand it may not exist yet.
  if (std::filesystem::create_directories(directory_, ignored))
    std::filesystem::permissions(directory_, std::filesystem::perms::owner_all, ignored);
  const auto temporary = file_.string() + ".new";
  // Truncation clears what an interrupted save left behind; mode 0600 keeps the file to its owner.
  const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (descriptor < 0) return osError("cannot write " + temporary, errno);
  // The data must be on the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  const bool written = writeAll(descriptor, text) && ::fsync(descriptor) == 0;
  // close and unlink may change errno, so the cause is kept first.
  const int writeError = errno;
  ::close(descriptor);
  if (!written) {
    ::unlink(temporary.c_str());  // a part of a file is no use to anyone, and a full disk wants its room
    return osError("cannot write " + temporary, writeError);
  }
  if (::rename(temporary.c_str(), file_.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return osError("cannot replace " + file_.string(), code);
  }
  // The rename itself reaches the disk only with its directory.
  if (const int folder = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return std::nullopt;
}

StateSaver::StateSaver(PortStore store, std::function<std::string()> snapshot,
                       std::chrono::milliseconds delay, std::chrono::milliseconds lazyDelay,
                       std::chrono::milliseconds retryAfter)
    : store_(std::move(store)),
      snapshot_(std::move(snapshot)),
      delay_(delay),
      lazyDelay_(lazyDelay),
      retryAfter_(retryAfter) {
  thread_ = std::thread([this] { run(); });
}

StateSaver::~StateSaver() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for the last save, so whatever the snapshot function uses must still exist here.
  thread_.join();
}

void StateSaver::changed() {
  {
    std::lock_guard guard(mutex_);
    dirty_ = true;
  }
  wake_.notify_all();
}

void StateSaver::touched() {
  {
    std::lock_guard guard(mutex_);
    touched_ = true;
  }
  wake_.notify_all();
}

void StateSaver::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return dirty_ || touched_ || stopping_; });
    // Only a touch is pending: a change that matters, or the stop, ends this long wait early.
    if (!dirty_) wake_.wait_for(lock, lazyDelay_, [this] { return dirty_ || stopping_; });
    // Changes come in bursts (every device of a team reconnecting): one save for the burst.
    if (dirty_) wake_.wait_for(lock, failing_ ? retryAfter_ : delay_, [this] { return stopping_; });
    // Read before the save: a stop that arrives during the write takes one more round, which saves
    // what changed meanwhile.
    const bool last = stopping_;
    if (dirty_ || touched_) {
      // Cleared before unlocking, so that a change made during the save sets its flag again and is
      // not lost.
      dirty_ = false;
      touched_ = false;
      lock.unlock();
      saveNow();
      lock.lock();
      if (failing_) dirty_ = true;
    }
    if (last) return;
  }
}

// Logs only when the outcome flips: two failures and then a success give one failure line and one
// recovery line.
void StateSaver::saveNow() {
  const auto failure = store_.save(snapshot_());
  if (failure && !failing_) {
    logEvent("state-save-failed", {{"file", store_.file().string()},
                                   {"error", failure->text},
                                   {"effect", "ports are kept in memory and saved again every 10 s"}});
  }
  if (!failure && failing_) logEvent("state-saved", {{"file", store_.file().string()}, {"after", "failure"}});
  failing_ = failure.has_value();
}

}  // namespace varnwick::relay_server
