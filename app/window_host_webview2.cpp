// The window host on Windows: a plain Win32 window with the Microsoft Edge WebView2 control,
// reached through the hand-declared interfaces of webview2_abi.hpp. The runtime is found and
// started by webview2_runtime.hpp, without Microsoft's loader DLL, so the program starts on any
// Windows 10/11 with the runtime and can say what is missing.
// The window's sizes are logical pixels: the manifest makes the process aware of each monitor's
// DPI, and the window scales them by the DPI of the monitor it is on.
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

#include "app/webview2_abi.hpp"
#include "app/webview2_runtime.hpp"
#include "app/win32_text.hpp"
#include "app/window_host.hpp"

namespace varnwick::app {
namespace {

using namespace webview2;

// Window state shared by the window procedure and the completion handlers, all on the main thread.
struct Host {
  HWND window = nullptr;
  DWORD style = 0;
  SIZE minimumInner{};  // logical pixels
  Controller* controller = nullptr;
  webview2::Runtime runtime;
  std::wstring url;
  std::string failure;
};
Host host;

void fail(std::string text) {
  if (host.failure.empty()) host.failure = std::move(text);
  PostQuitMessage(1);
}

// Closing the window ends the process at once: role threads are detached and never joined, so
// nothing is torn down behind their backs by static destructors. The runtime is told first, so
// its browser processes let go of the user data folder without waiting to notice this one gone.
[[noreturn]] void endProcess() {
  if (host.controller != nullptr) host.controller->table->Close(host.controller);
  std::fflush(nullptr);
  std::_Exit(0);
}

// The outer size of a window whose inner area is `inner` physical pixels, at `dpi`.
SIZE outerSize(SIZE inner, UINT dpi) {
  RECT outer{0, 0, inner.cx, inner.cy};
  AdjustWindowRectExForDpi(&outer, host.style, FALSE, 0, dpi);
  return {outer.right - outer.left, outer.bottom - outer.top};
}

SIZE physical(SIZE logical, UINT dpi) {
  return {MulDiv(logical.cx, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
          MulDiv(logical.cy, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
}

// The web view's bounds are physical pixels of the parent's inner area.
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
      const SIZE minimum =
          outerSize(physical(host.minimumInner, GetDpiForWindow(window)), GetDpiForWindow(window));
      reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = {minimum.cx, minimum.cy};
      return 0;
    }
    case WM_GETDPISCALEDSIZE: {
      // Moving to a monitor of another DPI keeps the inner area's logical size exactly; the
      // frame's share is whatever the new DPI makes of it.
      const UINT oldDpi = GetDpiForWindow(window);
      const UINT newDpi = static_cast<UINT>(LOWORD(wParam));
      RECT inner{};
      GetClientRect(window, &inner);
      const SIZE scaled{MulDiv(inner.right, static_cast<int>(newDpi), static_cast<int>(oldDpi)),
                        MulDiv(inner.bottom, static_cast<int>(newDpi), static_cast<int>(oldDpi))};
      *reinterpret_cast<SIZE*>(lParam) = outerSize(scaled, newDpi);
      return TRUE;
    }
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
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
    fail("the Microsoft Edge WebView2 Runtime did not create the web view: " + systemError(result));
    return S_OK;
  }
  host.controller = static_cast<Controller*>(created);
  host.controller->table->AddRef(host.controller);
  fitWebView();
  WebView* view = nullptr;
  if (FAILED(host.controller->table->get_CoreWebView2(host.controller, &view)) || view == nullptr) {
    fail("the Microsoft Edge WebView2 Runtime created a web view control without a web view");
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
CompletedHandler controllerHandler{&controllerHandlerTable};

HRESULT STDMETHODCALLTYPE environmentCreated(void*, HRESULT result, void* created) {
  if (FAILED(result) || created == nullptr) {
    fail(webview2::runtimeDidNotStart(host.runtime, systemError(result)));
    return S_OK;
  }
  auto* environment = static_cast<Environment*>(created);
  const HRESULT started =
      environment->table->CreateCoreWebView2Controller(environment, host.window, &controllerHandler);
  if (FAILED(started)) {
    fail("the Microsoft Edge WebView2 Runtime did not create the web view: " + systemError(started));
  }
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
  // The runtime is looked for before any window exists, so a missing one shows no empty window.
  auto found = webview2::findInstalledRuntime();
  if (auto* failure = std::get_if<std::string>(&found)) return *failure;
  host.runtime = std::get<webview2::Runtime>(std::move(found));

  const auto profile = userDataFolder();
  std::error_code folderError;
  if (profile.empty() || (std::filesystem::create_directories(profile, folderError), folderError)) {
    return "cannot create the web view's data folder " + utf8(profile.native()) + ": " +
           folderError.message();
  }

  // The runtime calls back on this thread, which must be a single-threaded COM apartment.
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

  host.style = WS_OVERLAPPEDWINDOW;
  if (!spec.resizable) host.style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  host.minimumInner = {spec.minWidth, spec.minHeight};
  host.url = wide(spec.url);
  // Which monitor the window lands on is known only once it exists: it is created hidden at
  // the primary monitor's scale and sized again at its own before it is shown.
  const SIZE inner{spec.width, spec.height};
  const SIZE guess = outerSize(physical(inner, GetDpiForSystem()), GetDpiForSystem());
  host.window = CreateWindowExW(0, className.c_str(), wide(spec.title).c_str(), host.style, CW_USEDEFAULT,
                                CW_USEDEFAULT, guess.cx, guess.cy, nullptr, nullptr, instance, nullptr);
  if (host.window == nullptr) return "cannot create the window: " + systemError(GetLastError());
  const UINT dpi = GetDpiForWindow(host.window);
  const SIZE outer = outerSize(physical(inner, dpi), dpi);
  SetWindowPos(host.window, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(host.window, SW_SHOWDEFAULT);

  if (auto failure = webview2::startEnvironment(host.runtime, profile.native(), &environmentHandler)) {
    return *failure;
  }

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
