// The window host on Windows: a plain Win32 window with the Microsoft Edge WebView2 control.
// No SDK header is available for WebView2, so the few interfaces the window uses are declared
// here as the COM ABI lays them out (IUnknown's three methods first, then each interface's own in
// the published order); the static checks below pin every slot that is called. The loader DLL is
// loaded at run time from beside the program, never imported, so the program starts on any
// Windows 10/11 and can say what is missing.
// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/window_host.hpp"

namespace varnwick::app {
namespace {

// {4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}
constexpr GUID environmentCompletedId = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// {6c4819f3-c9b7-4260-8127-c9f5bde7f68c}
constexpr GUID controllerCompletedId = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
constexpr GUID unknownId = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

constexpr const wchar_t* loaderName = L"WebView2Loader.dll";
constexpr const wchar_t* runtimeClient =
    L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Every interface is a pointer to its table of functions; `self` is the interface pointer.
template <class Table>
struct Interface {
  const Table* table;
};

#define VARNWICK_UNKNOWN_SLOTS                                       \
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(void*, REFIID, void**); \
  ULONG(STDMETHODCALLTYPE* AddRef)(void*);                           \
  ULONG(STDMETHODCALLTYPE* Release)(void*)

struct WebViewTable {  // ICoreWebView2 {76eceacb-0462-4d94-ac83-423a6793775e}
  VARNWICK_UNKNOWN_SLOTS;
  void* get_Settings;
  void* get_Source;
  HRESULT(STDMETHODCALLTYPE* Navigate)(void*, LPCWSTR);
};
using WebView = Interface<WebViewTable>;

struct ControllerTable {  // ICoreWebView2Controller {4d00c0d1-9434-4eb6-8078-8697a560334f}
  VARNWICK_UNKNOWN_SLOTS;
  HRESULT(STDMETHODCALLTYPE* get_IsVisible)(void*, BOOL*);
  HRESULT(STDMETHODCALLTYPE* put_IsVisible)(void*, BOOL);
  HRESULT(STDMETHODCALLTYPE* get_Bounds)(void*, RECT*);
  HRESULT(STDMETHODCALLTYPE* put_Bounds)(void*, RECT);
  void* unused[17];  // zoom, focus, events and the parent window: not used by this host
  HRESULT(STDMETHODCALLTYPE* Close)(void*);
  HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(void*, WebView**);
};
using Controller = Interface<ControllerTable>;

struct CompletedHandlerTable;
struct CompletedHandler;

struct EnvironmentTable {  // ICoreWebView2Environment {b96d755e-0319-4e92-a296-23436f46a1fc}
  VARNWICK_UNKNOWN_SLOTS;
  HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(void*, HWND, CompletedHandler*);
};
using Environment = Interface<EnvironmentTable>;

// Both completion handlers the program implements have the same shape: Invoke(result, object).
struct CompletedHandlerTable {
  VARNWICK_UNKNOWN_SLOTS;
  HRESULT(STDMETHODCALLTYPE* Invoke)(void*, HRESULT, void*);
};

constexpr std::size_t slot(std::size_t offset) { return offset / sizeof(void*); }
static_assert(slot(offsetof(WebViewTable, Navigate)) == 5);
static_assert(slot(offsetof(ControllerTable, put_Bounds)) == 6);
static_assert(slot(offsetof(ControllerTable, Close)) == 24);
static_assert(slot(offsetof(ControllerTable, get_CoreWebView2)) == 25);
static_assert(slot(offsetof(EnvironmentTable, CreateCoreWebView2Controller)) == 3);
static_assert(slot(offsetof(CompletedHandlerTable, Invoke)) == 3);

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, PCWSTR userDataFolder, void* options,
                                                   CompletedHandler* handler);

std::string utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                      nullptr);
  return result;
}

std::wstring wide(const std::string& text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

std::string systemError(long code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  return std::system_category().message(static_cast<int>(code)) + " (os error " + hex + ")";
}

std::filesystem::path ownFolder() {
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length);
  return std::filesystem::path(buffer).parent_path();
}

// The version of the installed WebView2 runtime, as the Edge updater records it for the machine
// (64- and 32-bit views) or for the user; empty when none is installed.
std::wstring installedRuntime() {
  const std::pair<HKEY, std::wstring> places[] = {
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\" + std::wstring(runtimeClient)},
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\" + std::wstring(runtimeClient)},
      {HKEY_CURRENT_USER, L"Software\\" + std::wstring(runtimeClient)}};
  for (const auto& [root, key] : places) {
    wchar_t version[64];
    DWORD size = sizeof version;
    if (RegGetValueW(root, key.c_str(), L"pv", RRF_RT_REG_SZ, nullptr, version, &size) == ERROR_SUCCESS &&
        version[0] != L'\0' && std::wstring(version) != L"0.0.0.0") {
      return version;
    }
  }
  return {};
}

// Window state shared by the window procedure and the completion handlers, all on the main thread.
struct Host {
  HWND window = nullptr;
  SIZE minimumOuter{};
  Controller* controller = nullptr;
  std::wstring url;
  std::string failure;
};
Host host;

void fail(std::string text) {
  if (host.failure.empty()) host.failure = std::move(text);
  PostQuitMessage(1);
}

// Closing the window ends the process at once: role threads are detached and never joined, so
// nothing is torn down behind their backs by static destructors.
[[noreturn]] void endProcess() {
  std::fflush(nullptr);
  std::_Exit(0);
}

void fitWebView() {
  if (host.controller == nullptr) return;
  RECT bounds{};
  GetClientRect(host.window, &bounds);
  host.controller->table->put_Bounds(host.controller, bounds);
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      fitWebView();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
      limits->ptMinTrackSize = {host.minimumOuter.cx, host.minimumOuter.cy};
      return 0;
    }
    case WM_CLOSE:
    case WM_DESTROY:
      endProcess();
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// The handlers live for the whole run as statics: counting references would free nothing.
HRESULT STDMETHODCALLTYPE queryHandler(void* self, REFIID id, void** object, const GUID& own) {
  if (IsEqualGUID(id, own) || IsEqualGUID(id, unknownId)) {
    *object = self;
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE keepAlive(void*) { return 1; }

HRESULT STDMETHODCALLTYPE controllerCreated(void*, HRESULT result, void* created) {
  if (FAILED(result) || created == nullptr) {
    fail("cannot create the WebView2 control: " + systemError(result));
    return S_OK;
  }
  host.controller = static_cast<Controller*>(created);
  host.controller->table->AddRef(host.controller);
  fitWebView();
  WebView* view = nullptr;
  if (FAILED(host.controller->table->get_CoreWebView2(host.controller, &view)) || view == nullptr) {
    fail("the WebView2 control has no web view");
    return S_OK;
  }
  view->table->Navigate(view, host.url.c_str());
  view->table->Release(view);
  return S_OK;
}

const CompletedHandlerTable controllerHandlerTable = {[](void* self, REFIID id, void** object) {
                                                        return queryHandler(self, id, object,
                                                                            controllerCompletedId);
                                                      },
                                                      keepAlive, keepAlive, controllerCreated};
struct CompletedHandler {
  const CompletedHandlerTable* table;
};
CompletedHandler controllerHandler{&controllerHandlerTable};

HRESULT STDMETHODCALLTYPE environmentCreated(void*, HRESULT result, void* created) {
  if (FAILED(result) || created == nullptr) {
    fail("cannot start the WebView2 runtime: " + systemError(result));
    return S_OK;
  }
  auto* environment = static_cast<Environment*>(created);
  const HRESULT started =
      environment->table->CreateCoreWebView2Controller(environment, host.window, &controllerHandler);
  if (FAILED(started)) fail("cannot create the WebView2 control: " + systemError(started));
  return S_OK;
}

const CompletedHandlerTable environmentHandlerTable = {[](void* self, REFIID id, void** object) {
                                                         return queryHandler(self, id, object,
                                                                             environmentCompletedId);
                                                       },
                                                       keepAlive, keepAlive, environmentCreated};
CompletedHandler environmentHandler{&environmentHandlerTable};

// The web view keeps its profile (the page's local storage) under the user's local application
// data, which is writable and kept across runs, unlike the program's own folder.
std::filesystem::path userDataFolder() {
  PWSTR base = nullptr;
  std::filesystem::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &base))) {
    folder = std::filesystem::path(base) / L"Varnwick" / L"WebView2";
  }
  CoTaskMemFree(base);
  return folder;
}

std::string runWindowHost(const WindowSpec& spec) {
  const auto loaderPath = ownFolder() / loaderName;
  const HMODULE loader = LoadLibraryExW(loaderPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (loader == nullptr) {
    return "WebView2Loader.dll not found: looked for " + utf8(loaderPath.native()) + " (" +
           systemError(GetLastError()) + ")";
  }
  const auto create = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr)
    return utf8(loaderPath.native()) + " has no CreateCoreWebView2EnvironmentWithOptions";
  if (installedRuntime().empty()) {
    return "the Microsoft Edge WebView2 Runtime is not installed: no version (pv) under "
           "HKLM\\SOFTWARE\\WOW6432Node\\" +
           utf8(runtimeClient) + ", HKLM\\SOFTWARE\\" + utf8(runtimeClient) + " or HKCU\\Software\\" +
           utf8(runtimeClient);
  }
  const auto profile = userDataFolder();
  std::error_code folderError;
  if (profile.empty() || (std::filesystem::create_directories(profile, folderError), folderError)) {
    return "cannot create the web view's data folder " + utf8(profile.native()) + ": " +
           folderError.message();
  }

  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    return "cannot initialise COM on the main thread";
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const std::wstring className = wide(spec.label);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = windowProcedure;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(32512));
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  windowClass.lpszClassName = className.c_str();
  if (RegisterClassExW(&windowClass) == 0)
    return "cannot register the window class: " + systemError(GetLastError());

  // The sizes are of the inner area; the frame comes on top of them.
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!spec.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  RECT outer{0, 0, spec.width, spec.height};
  AdjustWindowRectEx(&outer, style, FALSE, 0);
  RECT minimum{0, 0, spec.minWidth, spec.minHeight};
  AdjustWindowRectEx(&minimum, style, FALSE, 0);
  host.minimumOuter = {minimum.right - minimum.left, minimum.bottom - minimum.top};
  host.url = wide(spec.url);
  host.window = CreateWindowExW(0, className.c_str(), wide(spec.title).c_str(), style, CW_USEDEFAULT,
                                CW_USEDEFAULT, outer.right - outer.left, outer.bottom - outer.top, nullptr,
                                nullptr, instance, nullptr);
  if (host.window == nullptr) return "cannot create the window: " + systemError(GetLastError());
  ShowWindow(host.window, SW_SHOWDEFAULT);

  const HRESULT started = create(nullptr, profile.c_str(), nullptr, &environmentHandler);
  if (FAILED(started)) return "cannot start the WebView2 runtime: " + systemError(started);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return host.failure.empty() ? "the window's event loop ended unexpectedly" : host.failure;
}

}  // namespace

std::string runWindow(const WindowSpec& spec) {
  std::string failure = runWindowHost(spec);
  // Started from Explorer the program has no console to print on: the report goes to a box too.
  const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
  if (errors == nullptr || errors == INVALID_HANDLE_VALUE) {
    MessageBoxW(nullptr, wide("error running Varnwick: " + failure).c_str(), L"Varnwick Client",
                MB_ICONERROR | MB_OK);
  }
  return failure;
}

}  // namespace varnwick::app
