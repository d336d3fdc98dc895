#include "app/webview2_runtime.hpp"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/win32_text.hpp"

namespace varnwick::app::webview2 {
namespace {

// The runtime ships a folder per architecture and loads into this process, so its bitness wins.
#if defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* architecture = "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
constexpr const char* architecture = "x64";
#else
constexpr const char* architecture = "x86";
#endif

// The runtime's undocumented entry point, as its own loader calls it: a flag that is always 1,
// the kind of runtime, the user data folder, environment options (none) and the handler.
using CreateEnvironment = HRESULT(STDMETHODCALLTYPE*)(BOOL, int kind, PCWSTR userDataFolder,
                                                      IUnknown* options, void* completedHandler);

std::optional<std::string> readVariable(const std::string& name) {
  const wchar_t* value = _wgetenv(wide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return utf8(value);
}

std::optional<std::string> readRegistry(const RegistryValue& value) {
  HKEY root = value.hive == Hive::currentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  // The Edge updater writes the 32-bit view of HKLM\SOFTWARE; a 64-bit process must ask for it.
  REGSAM access = KEY_QUERY_VALUE | (value.hive == Hive::localMachineUpdater ? KEY_WOW64_32KEY : 0);
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, wide(value.key).c_str(), 0, access, &key) != ERROR_SUCCESS) return std::nullopt;
  const std::wstring name = wide(value.name);
  // RRF_RT_REG_SZ takes REG_EXPAND_SZ too, expanded: policies may name %ProgramFiles% and the
  // like. Expanding can need more room than the size asked for first, hence the second round.
  std::optional<std::string> result;
  DWORD size = 0;
  LSTATUS status = RegGetValueW(key, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size);
  for (int round = 0; round < 2 && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA); ++round) {
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    status = RegGetValueW(key, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &size);
    if (status == ERROR_SUCCESS) {
      text.resize(wcsnlen(text.c_str(), text.size()));
      result = utf8(text);
      break;
    }
  }
  RegCloseKey(key);
  return result;
}

bool fileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::filesystem::path programPath() {
  std::wstring buffer(32768, L'\0');
  buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
  return buffer;
}

}  // namespace

std::variant<Runtime, std::string> findInstalledRuntime() {
  const auto program = programPath();
  return findRuntime({.variable = readVariable,
                      .registry = readRegistry,
                      .fileExists = fileExists,
                      .programFolder = utf8(program.parent_path().native()),
                      .programName = utf8(program.filename().native())},
                     architecture);
}

std::optional<std::string> startEnvironment(const Runtime& runtime, const std::wstring& userDataFolder,
                                            void* completedHandler) {
  // The library stays loaded for the life of the process: the runtime's objects live in it.
  const HMODULE library =
      LoadLibraryExW(wide(runtime.library).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) return libraryCannotLoad(runtime, systemError(GetLastError()));
  const auto create =
      reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(GetProcAddress(library, entryPointName)));
  if (create == nullptr) return entryPointMissing(runtime);
  const HRESULT started =
      create(TRUE, static_cast<int>(runtime.kind), userDataFolder.c_str(), nullptr, completedHandler);
  if (FAILED(started)) return runtimeDidNotStart(runtime, systemError(started));
  return std::nullopt;
}

}  // namespace varnwick::app::webview2
