// A stand-in for the Microsoft Edge WebView2 Runtime's EmbeddedBrowserWebView.dll, for the window
// tests under Wine, which has no WebView2. It has the runtime's entry point and hands back an
// environment, a controller and a web view with the published slot layout, completing each
// creation later on the calling thread as the runtime does, and it records every call it gets,
// one line each, in the file that VARNWICK_WEBVIEW2_CALLS names. The controller shows a plain
// child window over its bounds, so a screenshot shows where the web view would be.
// VARNWICK_WEBVIEW2_FAIL makes one step fail: "start" (the entry point's own result),
// "environment" (the environment's completion) or "controller" (the controller's completion).
// Built a second time without the entry point, as a runtime this program cannot start.
#include <windows.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

namespace {

// {4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}
constexpr GUID environmentCompletedId = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// {6c4819f3-c9b7-4260-8127-c9f5bde7f68c}
constexpr GUID controllerCompletedId = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};

std::string utf8(const wchar_t* text) {
  if (text == nullptr) return "(null)";
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  return result;
}

// One line per call, appended and closed at once so the test reads it while the program runs.
void record(const std::string& line) {
  const wchar_t* path = _wgetenv(L"VARNWICK_WEBVIEW2_CALLS");
  if (path == nullptr) return;
  const HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

bool failing(const wchar_t* step) {
  const wchar_t* fail = _wgetenv(L"VARNWICK_WEBVIEW2_FAIL");
  return fail != nullptr && wcscmp(fail, step) == 0;
}

// Work for later on the calling thread, as the runtime delivers its completions: a thread timer
// fires from the host's own message loop.
std::map<UINT_PTR, std::function<void()>> later;
void CALLBACK runLater(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  auto work = std::move(later[id]);
  later.erase(id);
  work();
}
void afterThisMessage(std::function<void()> work) {
  later[SetTimer(nullptr, 0, 10, runLater)] = std::move(work);
}

// A COM object as the ABI sees it: a pointer to its table of functions, here with a name for
// the record and a reference count.
struct Object {
  const void* const* table;
  const char* name;
  LONG references;
};

// Every slot the stand-in does not implement records its number and refuses. On x64 the caller
// cleans up its own arguments, so one signature serves every slot.
template <std::size_t Slot>
HRESULT STDMETHODCALLTYPE notImplemented(Object* self) {
  record(std::string(self->name) + " slot " + std::to_string(Slot) + " (not implemented)");
  return E_NOTIMPL;
}

template <std::size_t... Slots>
std::array<const void*, sizeof...(Slots)> notImplementedSlots(std::index_sequence<Slots...>) {
  return {reinterpret_cast<const void*>(&notImplemented<Slots>)...};
}

HRESULT STDMETHODCALLTYPE queryInterface(Object* self, REFIID, void** object) {
  record(std::string(self->name) + ".QueryInterface");
  *object = nullptr;
  return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE addRef(Object* self) {
  return static_cast<ULONG>(InterlockedIncrement(&self->references));
}
// The objects live as long as the process: the host may call them until it ends.
ULONG STDMETHODCALLTYPE release(Object* self) {
  return static_cast<ULONG>(InterlockedDecrement(&self->references));
}

template <std::size_t Count>
std::array<const void*, Count> tableWith(std::initializer_list<std::pair<std::size_t, const void*>> slots) {
  auto table = notImplementedSlots(std::make_index_sequence<Count>());
  table[0] = reinterpret_cast<const void*>(&queryInterface);
  table[1] = reinterpret_cast<const void*>(&addRef);
  table[2] = reinterpret_cast<const void*>(&release);
  for (const auto& [slot, function] : slots) table[slot] = function;
  return table;
}

// The host's completion handlers: Invoke(result, object) in slot 3.
struct Handler {
  struct Table {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(Handler*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(Handler*);
    ULONG(STDMETHODCALLTYPE* Release)(Handler*);
    HRESULT(STDMETHODCALLTYPE* Invoke)(Handler*, HRESULT, void*);
  };
  const Table* table;
};

// What the runtime asks of a handler before it keeps it.
std::string answers(Handler* handler, const GUID& id) {
  void* object = nullptr;
  if (FAILED(handler->table->QueryInterface(handler, id, &object)) || object != handler)
    return "refuses its interface";
  handler->table->Release(handler);
  return "answers its interface";
}

Object webView{nullptr, "webview", 1};
Object controller{nullptr, "controller", 1};
HWND viewWindow = nullptr;  // the plain window that stands where the web view's content would be
RECT bounds{};

// ICoreWebView2 slot 5.
HRESULT STDMETHODCALLTYPE navigate(Object*, LPCWSTR url) {
  record("webview.Navigate " + utf8(url));
  if (viewWindow != nullptr) {
    const std::wstring text = L"WebView2 stand-in\r\nnavigated to " + std::wstring(url ? url : L"");
    SetWindowTextW(viewWindow, text.c_str());
  }
  return S_OK;
}

// ICoreWebView2Controller slots 5, 6, 24 and 25.
HRESULT STDMETHODCALLTYPE getBounds(Object*, RECT* result) {
  record("controller.get_Bounds");
  *result = bounds;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE putBounds(Object*, RECT newBounds) {
  bounds = newBounds;
  record("controller.put_Bounds " + std::to_string(bounds.left) + " " + std::to_string(bounds.top) + " " +
         std::to_string(bounds.right - bounds.left) + "x" + std::to_string(bounds.bottom - bounds.top));
  if (viewWindow != nullptr) {
    MoveWindow(viewWindow, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top,
               TRUE);
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE close(Object*) {
  record("controller.Close");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE getCoreWebView2(Object*, Object** result) {
  record("controller.get_CoreWebView2");
  addRef(&webView);
  *result = &webView;
  return S_OK;
}

// ICoreWebView2Environment slot 3.
HRESULT STDMETHODCALLTYPE createController(Object*, HWND parent, Handler* handler) {
  wchar_t title[256] = L"";
  GetWindowTextW(parent, title, 256);
  record("environment.CreateCoreWebView2Controller parent \"" + utf8(title) + "\", handler " +
         answers(handler, controllerCompletedId));
  handler->table->AddRef(handler);
  afterThisMessage([parent, handler] {
    if (failing(L"controller")) {
      handler->table->Invoke(handler, E_ABORT, nullptr);
    } else {
      viewWindow = CreateWindowExW(0, L"STATIC", L"WebView2 stand-in", WS_CHILD | WS_VISIBLE | SS_CENTER, 0,
                                   0, 0, 0, parent, nullptr, nullptr, nullptr);
      handler->table->Invoke(handler, S_OK, &controller);
    }
    handler->table->Release(handler);
  });
  return S_OK;
}

const auto webViewTable = tableWith<61>({{5, reinterpret_cast<const void*>(&navigate)}});
const auto controllerTable = tableWith<26>({{5, reinterpret_cast<const void*>(&getBounds)},
                                            {6, reinterpret_cast<const void*>(&putBounds)},
                                            {24, reinterpret_cast<const void*>(&close)},
                                            {25, reinterpret_cast<const void*>(&getCoreWebView2)}});
const auto environmentTable = tableWith<8>({{3, reinterpret_cast<const void*>(&createController)}});

}  // namespace

#ifndef VARNWICK_WITHOUT_ENTRY_POINT
namespace {
Object environment{nullptr, "environment", 1};
}  // namespace

// The runtime's entry point: a flag, the runtime's kind, the user data folder, the options and
// the handler that gets the environment.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(BOOL flag, int kind, PCWSTR userDataFolder, IUnknown* options,
                                                Handler* handler) {
  webView.table = webViewTable.data();
  controller.table = controllerTable.data();
  environment.table = environmentTable.data();
  record("CreateWebViewEnvironmentWithOptionsInternal flag " + std::to_string(flag) + ", kind " +
         std::to_string(kind) + ", user data " + utf8(userDataFolder) + ", options " +
         (options ? "given" : "none") + ", handler " + answers(handler, environmentCompletedId) +
         ", thread " + std::to_string(GetCurrentThreadId()));
  if (failing(L"start")) return E_FAIL;
  handler->table->AddRef(handler);
  afterThisMessage([handler] {
    record("environment completes on thread " + std::to_string(GetCurrentThreadId()));
    // The runtime's answer when another program runs it with other options on the same folder.
    if (failing(L"environment")) {
      handler->table->Invoke(handler, HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
    } else {
      handler->table->Invoke(handler, S_OK, &environment);
    }
    handler->table->Release(handler);
  });
  return S_OK;
}
#else
// Something else by that file name: a library the program can load but not start.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE GetRuntimeInformation() { return E_NOTIMPL; }
#endif
