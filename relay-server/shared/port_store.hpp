// The relay's memory of its devices' ports on disk: one file in the state directory, replaced
// as a whole, and a saver thread that writes it shortly after a change, outside every lock of
// the relay, so that a slow or full disk never holds up a connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/error_text.hpp"

namespace varnwick::relay_server {

class PortStore {
 public:
  explicit PortStore(std::filesystem::path directory);

  const std::filesystem::path& file() const { return file_; }
  // Copies of other relays' files that the operator put in DIR/peers (each NAME.json).
  std::filesystem::path peers() const { return directory_ / "peers"; }
  // A state file's content; nothing when it does not exist.
  static Result<std::optional<nlohmann::json>> read(const std::filesystem::path& file);
  // The saved memory; nothing when none was saved yet. An error for a file that cannot be read
  // or is not one this relay wrote.
  Result<std::optional<nlohmann::json>> load() const;
  // Moves an unusable file out of the way (to FILE.damaged), so that it is kept for a look and
  // the next save does not fail on it; whether that worked.
  bool setAside() const;
  // Writes a temporary file beside the old one, flushes it to the disk and renames it over the
  // old one: a crash or a full disk leaves the old file or the new one, never a part of either.
  std::optional<ErrorText> save(const std::string& text) const;

 private:
  std::filesystem::path directory_;
  std::filesystem::path file_;
};

// Saves the snapshot a while after each change: `delay` after a change that matters (a port
// given), `lazyDelay` after one that can wait (a device seen), again after `retryAfter` when a
// save failed, and once more when destroyed if anything changed since. A failure is logged once
// until a save succeeds again.
class StateSaver {
 public:
  StateSaver(PortStore store, std::function<std::string()> snapshot,
             std::chrono::milliseconds delay = std::chrono::seconds(1),
             std::chrono::milliseconds lazyDelay = std::chrono::hours(1),
             std::chrono::milliseconds retryAfter = std::chrono::seconds(10));
  ~StateSaver();
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  void changed();
  void touched();

 private:
  void run();
  void saveNow();

  PortStore store_;
  std::function<std::string()> snapshot_;
  std::chrono::milliseconds delay_;
  std::chrono::milliseconds lazyDelay_;
  std::chrono::milliseconds retryAfter_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool dirty_ = false;
  bool touched_ = false;
  bool stopping_ = false;
  bool failing_ = false;  // read and written by the saver's thread only
  std::thread thread_;
};

}  // namespace varnwick::relay_server
