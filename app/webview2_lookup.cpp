/*
 * Picks the WebView2 Runtime folder to load, or builds the one sentence that tells the user why
 * there is none. findRuntime tries the sources in a fixed order: the environment variable, the
 * policy values, then the updater's entry for each channel and hive. The first override found
 * settles the answer through useOverride, while an updater entry that fails a check only adds a
 * reason and the search goes on. All knowledge of the machine comes through the SystemView
 * callbacks, and failures travel as the string alternative of the returned variant. The sentence
 * builders at the end serve callers that already hold a Runtime and failed at a later step.
 */
#include "app/webview2_lookup.hpp"

#include <charconv>
#include <vector>

namespace varnwick::app::webview2 {
namespace {

constexpr const char* folderVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
constexpr const char* policyKey = R"(Software\Policies\Microsoft\Edge\WebView2\BrowserExecutableFolder)";
constexpr const char* updaterKey = R"(SOFTWARE\Microsoft\EdgeUpdate\ClientState)";
constexpr const char* updaterValue = "EBWebView";
// A std::string rather than a char pointer, so the messages below can start with it and join
// further parts with +.
const std::string runtimeName = "the Microsoft Edge WebView2 Runtime";

// The updater's client ids of the WebView2 Runtime's channels, most stable first. The Edge
// browser's own ids are not among them: its files cannot host a web view.
struct Channel {
  const char* name;
  const char* clientId;
};
constexpr Channel channels[] = {
    {"Stable", "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {"Beta", "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"},
    {"Dev", "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"},
    {"Canary", "{65C35B14-6C1D-4122-AC46-7148CC9D6497}"},
};
// Machine-wide installs first, as the runtime's documentation orders them.
constexpr Hive updaterHives[] = {Hive::localMachineUpdater, Hive::currentUser};
// Policies are read in the program's own view of HKLM; the 32-bit view is used just for the
// updater's keys.
constexpr Hive policyHives[] = {Hive::localMachine, Hive::currentUser};

// For messages only, never for a lookup. A localMachineUpdater key must contain a backslash,
// because its first component is cut off and replaced: SOFTWARE\Microsoft\EdgeUpdate becomes
// HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate.
std::string shownKey(Hive hive, const std::string& key) {
  switch (hive) {
    case Hive::localMachine:
      return "HKLM\\" + key;
    case Hive::localMachineUpdater:
      // What regedit shows for the 32-bit view of SOFTWARE on 64-bit Windows.
      return "HKLM\\SOFTWARE\\WOW6432Node" + key.substr(key.find('\\'));
    case Hive::currentUser:
      return "HKCU\\" + key;
  }
  return key;
}

bool isAbsolute(const std::string& path) {
  const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  return drive || path.starts_with("\\\\") || path.starts_with("//");
}

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

std::string libraryPath(const std::string& folder, std::string_view architecture) {
  return folder + "\\EBWebView\\" + std::string(architecture) + "\\EmbeddedBrowserWebView.dll";
}

std::string inFolder(const Runtime& runtime) {
  return runtimeName + " in " + runtime.folder + " (" + runtime.origin + ")";
}

// An override folder is used as it is: a missing library there is an error, not a reason to
// fall back to an installed runtime the user or administrator chose not to use.
std::variant<Runtime, std::string> useOverride(const SystemView& system, std::string folder,
                                               std::string origin, std::string_view architecture) {
  // Trimmed first, so that libraryPath does not produce a doubled separator.
  folder = withoutTrailingSeparators(folder);
  // A relative override is anchored to the program's folder, not the current directory: with the
  // program in C:\App, "runtime" becomes C:\App\runtime.
  if (!isAbsolute(folder)) folder = system.programFolder + "\\" + folder;
  Runtime runtime{folder, libraryPath(folder, architecture), RuntimeKind::fixedFolder, std::move(origin)};
  if (!system.fileExists(runtime.library)) {
    return inFolder(runtime) + " has no EBWebView\\" + std::string(architecture) +
           "\\EmbeddedBrowserWebView.dll";
  }
  return runtime;
}

// Returns the folder and the origin text for messages. The hive is the outer loop, so a "*" value
// in HKLM wins over a value for this very program in HKCU. An empty value counts as not set and
// the search moves on.
std::optional<std::pair<std::string, std::string>> policyFolder(const SystemView& system) {
  for (const Hive hive : policyHives) {
    for (const std::string& name : {system.programName, std::string("*")}) {
      if (auto folder = system.registry({hive, policyKey, name}); folder && !folder->empty()) {
        return std::pair{*folder, "named by the BrowserExecutableFolder policy " + name + " in " +
                                      shownKey(hive, policyKey)};
      }
    }
  }
  return std::nullopt;
}

std::string notInstalled() {
  std::string channelNames;
  for (const auto& channel : channels) {
    // Comparing addresses finds the last channel, which gives "Stable, Beta, Dev and Canary". The
    // loop must iterate by reference for this to work.
    if (!channelNames.empty()) channelNames += &channel == std::end(channels) - 1 ? " and " : ", ";
    channelNames += channel.name;
  }
  return runtimeName + " is not installed (looked in: " + folderVariable +
         ", the BrowserExecutableFolder policy in " + shownKey(Hive::localMachine, policyKey) + " and " +
         shownKey(Hive::currentUser, policyKey) + ", and the " + updaterValue + " value of the " +
         channelNames + " runtimes under " + shownKey(Hive::localMachineUpdater, updaterKey) + " and " +
         shownKey(Hive::currentUser, updaterKey) + ")";
}

}  // namespace

std::string RuntimeVersion::text() const {
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
         std::to_string(parts[3]);
}

std::optional<RuntimeVersion> parseRuntimeVersion(std::string_view text) {
  RuntimeVersion version;
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  for (std::size_t part = 0; part < version.parts.size(); ++part) {
    if (part > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    // Digits only: from_chars alone would take a sign or leave an empty part unnoticed.
    if (at == end || *at < '0' || *at > '9') return std::nullopt;
    const auto [next, error] = std::from_chars(at, end, version.parts[part]);
    // With a digit already ensured, the error left to catch is a number too large for unsigned.
    if (error != std::errc()) return std::nullopt;
    at = next;
  }
  if (at != end) return std::nullopt;
  return version;
}

std::variant<Runtime, std::string> findRuntime(const SystemView& system, std::string_view architecture) {
  // A variable that is set but empty counts as unset, so the policies are still consulted.
  if (auto folder = system.variable(folderVariable); folder && !folder->empty()) {
    return useOverride(system, *folder, "named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", architecture);
  }
  if (auto policy = policyFolder(system)) {
    return useOverride(system, policy->first, policy->second, architecture);
  }

  // Each registered runtime that cannot be used says why; the first of those sentences is the
  // report when no channel has a usable one.
  std::vector<std::string> rejected;
  for (const auto& channel : channels) {
    for (const Hive hive : updaterHives) {
      // The std::string around the backslash is needed because two char pointers cannot be added.
      const std::string key = updaterKey + std::string("\\") + channel.clientId;
      const auto registered = system.registry({hive, key, updaterValue});
      if (!registered || registered->empty()) continue;

      // The kind keeps its default, installed, which startEnvironment later passes to the entry
      // point.
      Runtime runtime;
      runtime.folder = withoutTrailingSeparators(*registered);
      runtime.library = libraryPath(runtime.folder, architecture);
      runtime.origin =
          "registered for the " + std::string(channel.name) + " channel in " + shownKey(hive, key);
      // The updater names the exact version folder; its last part is the version.
      const auto version = parseRuntimeVersion(runtime.folder.substr(runtime.folder.find_last_of("\\/") + 1));
      if (!version) {
        rejected.push_back(inFolder(runtime) + " does not end in a version number");
      } else if (*version < minimumRuntimeVersion) {
        rejected.push_back(runtimeName + " " + version->text() + " (" + runtime.origin + ") is older than " +
                           minimumRuntimeVersion.text() + ", the oldest Varnwick can use; update it");
      } else if (!system.fileExists(runtime.library)) {
        rejected.push_back(inFolder(runtime) + " has no EBWebView\\" + std::string(architecture) +
                           "\\EmbeddedBrowserWebView.dll");
      } else {
        return runtime;
      }
    }
  }
  // Reached only when no entry passed: an outdated Stable beside a usable Beta yields Beta and its
  // reason is dropped.
  if (!rejected.empty()) return rejected.front();
  return notInstalled();
}

std::string libraryCannotLoad(const Runtime& runtime, const std::string& systemError) {
  return inFolder(runtime) + " cannot be loaded: " + runtime.library + ": " + systemError;
}

std::string entryPointMissing(const Runtime& runtime) {
  return inFolder(runtime) + " cannot be started: its EmbeddedBrowserWebView.dll has no " + entryPointName;
}

// Covers both an immediate failure from the entry point and one reported later to the
// environment's completion handler.
std::string runtimeDidNotStart(const Runtime& runtime, const std::string& systemError) {
  return inFolder(runtime) + " did not start: " + systemError;
}

}  // namespace varnwick::app::webview2
