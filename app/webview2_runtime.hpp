// The installed Microsoft Edge WebView2 Runtime on this machine, started without Microsoft's
// loader DLL: the lookup of webview2_lookup.hpp asked of the real environment, registry and
// files, then the runtime's own entry point called directly.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "app/webview2_lookup.hpp"

namespace varnwick::app::webview2 {

// The runtime this program would start, or the sentence that says why there is none.
std::variant<Runtime, std::string> findInstalledRuntime();

// Loads the runtime and asks it to create its environment for `userDataFolder`; the result
// comes later, on this thread while its messages are dispatched, through `completedHandler`
// (an ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler). A failure to get that far
// comes back as its sentence.
std::optional<std::string> startEnvironment(const Runtime& runtime, const std::wstring& userDataFolder,
                                            void* completedHandler);

}  // namespace varnwick::app::webview2
