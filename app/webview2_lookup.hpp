// Where the Microsoft Edge WebView2 Runtime lives, decided the way its own loader decides it:
// an override folder (the WEBVIEW2_BROWSER_EXECUTABLE_FOLDER variable, then the administrators'
// BrowserExecutableFolder policy) replaces everything else; otherwise the Edge updater's record
// of each installed channel, stable first, machine-wide before per-user. The decision only asks
// questions of a SystemView, so it runs the same against the real registry and a test's table.
#pragma once

#include <array>
#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace varnwick::app::webview2 {

// A runtime version: four dot-separated numbers, compared part by part.
struct RuntimeVersion {
  std::array<unsigned, 4> parts{};
  friend auto operator<=>(const RuntimeVersion&, const RuntimeVersion&) = default;
  std::string text() const;
};

// The four parts of `text`, or nothing when it is not exactly four decimal numbers.
std::optional<RuntimeVersion> parseRuntimeVersion(std::string_view text);

// The oldest runtime whose entry point and interfaces match what the window host calls.
inline constexpr RuntimeVersion minimumRuntimeVersion{{86, 0, 616, 0}};

enum class Hive {
  localMachine,         // HKLM as this program sees it
  localMachineUpdater,  // HKLM's 32-bit view, where the Edge updater writes on 64-bit Windows
  currentUser,          // HKCU, the same in both views
};

struct RegistryValue {
  Hive hive = Hive::localMachine;
  std::string key;  // below the hive, e.g. SOFTWARE\Microsoft\EdgeUpdate\ClientState\{...}
  std::string name;
};

// The questions the lookup asks of the machine. Texts are UTF-8; paths are Windows paths.
struct SystemView {
  // An environment variable, when it is set.
  std::function<std::optional<std::string>(const std::string& name)> variable;
  // A string value (REG_SZ, or REG_EXPAND_SZ already expanded), when it exists.
  std::function<std::optional<std::string>(const RegistryValue& value)> registry;
  // Whether `path` names an existing file (not a folder).
  std::function<bool(const std::string& path)> fileExists;
  std::string programFolder;  // override folders that are not absolute are taken from here
  std::string programName;    // e.g. "varnwick.exe": the per-program name of a policy value
};

// How the runtime was found; the runtime's entry point is told which of the two it is.
enum class RuntimeKind { installed = 0, fixedFolder = 1 };

struct Runtime {
  std::string folder;   // the runtime's version folder (or the override folder)
  std::string library;  // <folder>\EBWebView\<architecture>\EmbeddedBrowserWebView.dll
  RuntimeKind kind = RuntimeKind::installed;
  std::string origin;  // how it was found, for messages: "registered for the Stable channel"
};

// The runtime to start, or the one sentence that says why there is none.
// `architecture` is the runtime's folder name for this process: "x64", "x86" or "arm64".
std::variant<Runtime, std::string> findRuntime(const SystemView& system, std::string_view architecture);

// The sentences for a runtime that was found but cannot be used.
std::string libraryCannotLoad(const Runtime& runtime, const std::string& systemError);
std::string entryPointMissing(const Runtime& runtime);
std::string runtimeDidNotStart(const Runtime& runtime, const std::string& systemError);

inline constexpr const char* entryPointName = "CreateWebViewEnvironmentWithOptionsInternal";

}  // namespace varnwick::app::webview2
