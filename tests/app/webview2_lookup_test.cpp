// The WebView2 Runtime lookup against a table of what a machine holds: which override wins,
// the channel and hive order, and the sentence for each kind of unusable runtime.
#include "app/webview2_lookup.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace varnwick::app::webview2 {
namespace {

// The key path carries no hive, so the same text serves for machine-wide and per-user records.
const std::string stableKey =
    R"(SOFTWARE\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5})";
const std::string betaKey =
    R"(SOFTWARE\Microsoft\EdgeUpdate\ClientState\{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA})";
const std::string canaryKey =
    R"(SOFTWARE\Microsoft\EdgeUpdate\ClientState\{65C35B14-6C1D-4122-AC46-7148CC9D6497})";
// The values under this key are named after a program, such as "varnwick.exe", or "*" for every
// program.
const std::string policyKey = R"(Software\Policies\Microsoft\Edge\WebView2\BrowserExecutableFolder)";
// The last part of the path matters: for an installed runtime the lookup takes the version from
// it, here 131.0.2903.146.
const std::string machineRuntime =
    R"(C:\Program Files (x86)\Microsoft\EdgeWebView\Application\131.0.2903.146)";
const std::string userRuntime = R"(C:\Users\u\AppData\Local\Microsoft\EdgeWebView\Application\130.0.2849.80)";

// The library's place below a runtime folder for "x64", the architecture that found() and
// failure() pass. FakeMachine compares paths as plain strings, so a folder with a trailing
// separator would yield a different path.
std::string dll(const std::string& folder) { return folder + R"(\EBWebView\x64\EmbeddedBrowserWebView.dll)"; }

// A machine as the lookup sees it; it remembers every registry value that was asked for.
struct FakeMachine {
  std::map<std::string, std::string> variables;
  // The hive is part of the key, so a policy under localMachine and an updater record under
  // localMachineUpdater cannot answer for each other.
  std::map<std::tuple<Hive, std::string, std::string>, std::string> values;
  std::set<std::string> files;
  // Mutable because view() is const and its registry callback still has to append here. The order
  // of the questions is kept, and questions without an answer are included.
  mutable std::vector<std::tuple<Hive, std::string, std::string>> asked;

  // Registers a runtime the way the updater does and returns the machine, so calls can be chained
  // inside a table row. Without the library the record stays but its file is missing, as after a
  // damaged installation.
  FakeMachine& runtime(Hive hive, const std::string& key, const std::string& folder,
                       bool withLibrary = true) {
    // A second call for the same hive and key replaces the folder but leaves the earlier library
    // in the file set.
    values[{hive, key, "EBWebView"}] = folder;
    if (withLibrary) files.insert(dll(folder));
    return *this;
  }

  // The callbacks hold a pointer to this machine, so it must outlive the view. They read the maps
  // at the time of the call.
  SystemView view() const {
    // An absent variable gives nullopt, while one set to "" gives an empty string; the lookup has
    // to treat both as not set.
    return {.variable = [this](const std::string& name) -> std::optional<std::string> {
              if (auto found = variables.find(name); found != variables.end()) return found->second;
              return std::nullopt;
            },
            .registry = [this](const RegistryValue& value) -> std::optional<std::string> {
              // Noted before the search, so that a miss is remembered too.
              asked.emplace_back(value.hive, value.key, value.name);
              if (auto found = values.find({value.hive, value.key, value.name}); found != values.end()) {
                return found->second;
              }
              return std::nullopt;
            },
            .fileExists = [this](const std::string& path) { return files.contains(path); },
            .programFolder = "C:\\Tools\\Varnwick",
            .programName = "varnwick.exe"};
  }
};

// For cases that must find a runtime. A failure sentence is reported as a non-fatal failure and an
// empty Runtime returned, so the caller's remaining cases still run.
Runtime found(const FakeMachine& machine) {
  auto result = findRuntime(machine.view(), "x64");
  if (auto* failure = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << "no runtime: " << *failure;
    return {};
  }
  return std::get<Runtime>(result);
}

// The counterpart of found(): here a runtime is the unexpected outcome, and the sentence is what
// the caller compares.
std::string failure(const FakeMachine& machine) {
  auto result = findRuntime(machine.view(), "x64");
  if (auto* runtime = std::get_if<Runtime>(&result)) {
    ADD_FAILURE() << "found " << runtime->library;
    return {};
  }
  return std::get<std::string>(result);
}

TEST(RuntimeVersion, ParsesFourNumbersAndComparesThemInOrder) {
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(parseRuntimeVersion("131.0.2903.146"), (RuntimeVersion{{131, 0, 2903, 146}}));
  EXPECT_EQ(parseRuntimeVersion("86.0.616.0"), minimumRuntimeVersion);
  // Too few or too many parts, empty parts, letters, signs, a leading space and a number beyond 32
  // bits: each must be refused as a whole, not read as far as it goes.
  for (const char* bad :
       {"", "131", "131.0.2903", "131.0.2903.146.1", "131.0..146", "131.0.2903.", ".1.2.3", "131.0.2903.x",
        "131.0.-2903.1", "131.0.+2903.1", " 131.0.2903.146", "99999999999.0.0.0"}) {
    EXPECT_EQ(parseRuntimeVersion(bad), std::nullopt) << '"' << bad << '"';
  }
  // Part by part, not as text: 100 is newer than 86, and a later part only breaks a tie.
  EXPECT_LT(*parseRuntimeVersion("86.0.616.0"), *parseRuntimeVersion("100.0.0.0"));
  // The third part decides, 615 against 616, so the 99 after it does not count.
  EXPECT_LT(*parseRuntimeVersion("86.0.615.99"), minimumRuntimeVersion);
  // The first three parts tie, and the last one, 1 against 0, decides.
  EXPECT_GT(*parseRuntimeVersion("86.0.616.1"), minimumRuntimeVersion);
  EXPECT_EQ(parseRuntimeVersion("131.0.2903.146")->text(), "131.0.2903.146");
}

TEST(RuntimeLookup, TakesTheMostStableChannelMachineWideBeforePerUser) {
  // Newer than both stable folders (132 against 131 and 130), so a stable runtime that wins does
  // so by its channel and not by its version.
  const std::string betaFolder = R"(C:\Beta\Application\132.0.2957.11)";
  const struct {
    const char* what;
    FakeMachine machine;
    std::string folder;
  } cases[] = {
      {"machine-wide stable only",
       FakeMachine{}.runtime(Hive::localMachineUpdater, stableKey, machineRuntime), machineRuntime},
      {"per-user stable only", FakeMachine{}.runtime(Hive::currentUser, stableKey, userRuntime), userRuntime},
      {"both: machine-wide first",
       FakeMachine{}
           .runtime(Hive::currentUser, stableKey, userRuntime)
           .runtime(Hive::localMachineUpdater, stableKey, machineRuntime),
       machineRuntime},
      {"a per-user stable before a machine-wide beta",
       FakeMachine{}
           .runtime(Hive::localMachineUpdater, betaKey, betaFolder)
           .runtime(Hive::currentUser, stableKey, userRuntime),
       userRuntime},
      {"beta when there is no stable", FakeMachine{}.runtime(Hive::localMachineUpdater, betaKey, betaFolder),
       betaFolder},
      {"a stable without its library gives way to beta",
       FakeMachine{}
           .runtime(Hive::localMachineUpdater, stableKey, machineRuntime, false)
           .runtime(Hive::localMachineUpdater, betaKey, betaFolder),
       betaFolder},
      {"an old machine-wide runtime gives way to a current per-user one",
       FakeMachine{}
           .runtime(Hive::localMachineUpdater, stableKey, R"(C:\Old\Application\85.0.564.70)")
           .runtime(Hive::currentUser, stableKey, userRuntime),
       userRuntime},
      {"a trailing separator in the record",
       [] {
         FakeMachine m;
         // The library is listed under the folder without the separator, and the record is added
         // with withLibrary off, because dll() would otherwise list a path with a doubled
         // backslash. The lookup must drop the separator to find the file.
         m.files.insert(dll(userRuntime));
         return m.runtime(Hive::currentUser, stableKey, userRuntime + "\\", false);
       }(),
       userRuntime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Runtime runtime = found(c.machine);
    EXPECT_EQ(runtime.folder, c.folder);
    EXPECT_EQ(runtime.library, dll(c.folder));
    // Tells a registered runtime from one named by an override, which has the kind fixedFolder.
    EXPECT_EQ(runtime.kind, RuntimeKind::installed);
  }
}

TEST(RuntimeLookup, ReadsTheUpdaterRecordsOfTheWebViewRuntimeOnly) {
  FakeMachine machine;
  // An empty machine satisfies no step, so the lookup has to go through every place it knows. The
  // sentence is not needed; failure() itself complains if a runtime turns up.
  failure(machine);
  // The machine's records through the updater's 32-bit view; the user's as they are. The Edge
  // browser's own record ({56EB18F8-...}) is never asked for.
  std::vector<std::tuple<Hive, std::string, std::string>> records;
  for (const auto& asked : machine.asked) {
    // The policy values are asked for through the same callback under other names, and this drops
    // them.
    if (std::get<2>(asked) == "EBWebView") records.push_back(asked);
  }
  // Four channels in two hives make eight records. The assertion is fatal because the lines below
  // index up to 7.
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0], std::make_tuple(Hive::localMachineUpdater, stableKey, std::string("EBWebView")));
  // Both hives are asked for one channel before the next channel begins, which is why beta starts
  // at index 2.
  EXPECT_EQ(records[1], std::make_tuple(Hive::currentUser, stableKey, std::string("EBWebView")));
  EXPECT_EQ(records[2], std::make_tuple(Hive::localMachineUpdater, betaKey, std::string("EBWebView")));
  // The last question of all: the least stable channel, in the user's hive.
  EXPECT_EQ(records[7], std::make_tuple(Hive::currentUser, canaryKey, std::string("EBWebView")));
}

TEST(RuntimeLookup, AnOverrideFolderReplacesTheInstalledRuntime) {
  // Has no version at its end, which is accepted for an override folder but not for an installed
  // record.
  const std::string fixed = "D:\\WebView2\\Fixed";
  const std::string policyFolder = "E:\\Policy\\WebView2";
  const struct {
    const char* what;
    FakeMachine machine;
    std::string folder;
    std::string origin;
  } cases[] = {
      {"the variable",
       [&] {
         FakeMachine m;
         // The separator at the end must be gone from the resulting folder. The machine also holds
         // a usable installed runtime, which must lose to the variable.
         m.variables["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = fixed + "\\";
         m.files.insert(dll(fixed));
         return m.runtime(Hive::localMachineUpdater, stableKey, machineRuntime);
       }(),
       fixed, "named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"},
      {"a relative variable is taken from the program's folder",
       [&] {
         FakeMachine m;
         // Joined to the view's programFolder, C:\Tools\Varnwick, this gives
         // C:\Tools\Varnwick\runtime.
         m.variables["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = "runtime";
         m.files.insert(dll(R"(C:\Tools\Varnwick\runtime)"));
         return m;
       }(),
       R"(C:\Tools\Varnwick\runtime)", "named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"},
      {"the variable before the policy",
       [&] {
         FakeMachine m;
         m.variables["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = fixed;
         m.files.insert(dll(fixed));
         m.values[{Hive::localMachine, policyKey, "*"}] = policyFolder;
         // Both folders hold the library, so only the order of precedence can decide this case.
         m.files.insert(dll(policyFolder));
         return m;
       }(),
       fixed, "named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"},
      {"the policy for this program before the one for every program",
       [&] {
         FakeMachine m;
         m.values[{Hive::currentUser, policyKey, "*"}] = fixed;
         // The name matches the view's programName and so beats the "*" value in the same hive.
         m.values[{Hive::currentUser, policyKey, "varnwick.exe"}] = policyFolder;
         m.files.insert(dll(fixed));
         m.files.insert(dll(policyFolder));
         return m.runtime(Hive::localMachineUpdater, stableKey, machineRuntime);
       }(),
       policyFolder,
       "named by the BrowserExecutableFolder policy varnwick.exe in "
       "HKCU\\Software\\Policies\\Microsoft\\Edge\\WebView2\\"
       "BrowserExecutableFolder"},
      {"the machine's policy before the user's",
       [&] {
         FakeMachine m;
         m.values[{Hive::currentUser, policyKey, "varnwick.exe"}] = fixed;
         // The hive counts before the name: the machine's "*" wins even though the user's value
         // names this very program.
         m.values[{Hive::localMachine, policyKey, "*"}] = policyFolder;
         m.files.insert(dll(fixed));
         m.files.insert(dll(policyFolder));
         return m;
       }(),
       policyFolder,
       "named by the BrowserExecutableFolder policy * in "
       "HKLM\\Software\\Policies\\Microsoft\\Edge\\WebView2\\"
       "BrowserExecutableFolder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Runtime runtime = found(c.machine);
    EXPECT_EQ(runtime.folder, c.folder);
    EXPECT_EQ(runtime.library, dll(c.folder));
    EXPECT_EQ(runtime.kind, RuntimeKind::fixedFolder);
    // The origin tells a user which setting chose the folder, down to the hive and the value name,
    // and it is repeated in the failure sentences.
    EXPECT_EQ(runtime.origin, c.origin);
  }
}

TEST(RuntimeLookup, SaysWhyThereIsNoUsableRuntime) {
  // Each row is a machine without a usable runtime and the sentence it must produce. With several
  // unusable runtimes only one is reported: the stable one without its library, not the canary one
  // that is too old.
  const struct {
    const char* what;
    FakeMachine machine;
    std::string sentence;
    // Rows that leave this out are compared in full; those with false give only the beginning of a
    // long sentence.
    bool whole = true;  // false: the sentence begins so
  } cases[] = {
      {"nothing installed", FakeMachine{},
       "the Microsoft Edge WebView2 Runtime is not installed (looked in: WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, "
       "the "
       "BrowserExecutableFolder policy in "
       "HKLM\\Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder "
       "and HKCU\\Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder, and the EBWebView "
       "value of "
       "the Stable, Beta, Dev and Canary runtimes under HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\"
       "ClientState and HKCU\\SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState)"},
      {"an empty variable and an empty record count as none",
       [] {
         FakeMachine m;
         m.variables["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = "";
         // The record exists but is empty, and must lead to "not installed" instead of a complaint
         // about a folder without a name.
         m.values[{Hive::localMachineUpdater, stableKey, "EBWebView"}] = "";
         return m;
       }(),
       "the Microsoft Edge WebView2 Runtime is not installed (looked in: ", false},
      {"the variable names a folder without the library",
       [] {
         FakeMachine m;
         m.variables["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = "D:\\Empty";
         // The installed runtime is usable, yet the lookup must not fall back to it: a broken
         // override is reported, not skipped.
         return m.runtime(Hive::localMachineUpdater, stableKey, machineRuntime);
       }(),
       "the Microsoft Edge WebView2 Runtime in D:\\Empty (named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER) has "
       "no "
       "EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
      {"the only runtime is too old",
       FakeMachine{}.runtime(Hive::localMachineUpdater, stableKey, R"(C:\Old\Application\85.0.564.70)"),
       "the Microsoft Edge WebView2 Runtime 85.0.564.70 (registered for the Stable channel in "
       "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-"
       "00C3A9A7E4C5}) is "
       "older than 86.0.616.0, the oldest Varnwick can use; update it"},
      {"the only runtime lost its library",
       FakeMachine{}.runtime(Hive::currentUser, stableKey, userRuntime, false),
       "the Microsoft Edge WebView2 Runtime in " + userRuntime +
           " (registered for the Stable channel in HKCU\\SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\"
           "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}) has no EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
      {"a record that names no version folder",
       FakeMachine{}.runtime(Hive::currentUser, betaKey, "C:\\Somewhere\\Application"),
       "the Microsoft Edge WebView2 Runtime in C:\\Somewhere\\Application (registered for the Beta channel "
       "in "
       "HKCU\\SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}) does not "
       "end in "
       "a version number"},
      {"the most stable channel's trouble is the one reported",
       FakeMachine{}
           .runtime(Hive::currentUser, stableKey, userRuntime, false)
           .runtime(Hive::localMachineUpdater, canaryKey, R"(C:\Canary\Application\80.0.0.0)"),
       "the Microsoft Edge WebView2 Runtime in " + userRuntime + " (registered for the Stable channel in ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sentence = failure(c.machine);
    if (c.whole) {
      EXPECT_EQ(sentence, c.sentence);
    } else {
      // The full sentence is printed on failure, since the comparison itself only yields true or
      // false.
      EXPECT_TRUE(sentence.starts_with(c.sentence)) << sentence;
    }
  }
}

}  // namespace
}  // namespace varnwick::app::webview2
