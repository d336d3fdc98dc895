// The few Microsoft Edge WebView2 interfaces the Windows window host calls, declared by hand.
// No SDK header is available for WebView2, so they are declared here as the COM ABI lays them
// out (IUnknown's three methods first, then each interface's own in the published order); the
// static checks at the end pin every slot that is called.
#pragma once

#include <windows.h>

#include <cstddef>

namespace varnwick::app::webview2 {

// {4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}
inline constexpr GUID environmentCompletedId = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// {6c4819f3-c9b7-4260-8127-c9f5bde7f68c}
inline constexpr GUID controllerCompletedId = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID unknownId = {
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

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
struct CompletedHandler;  // the program's own handlers, in this layout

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
struct CompletedHandler {
  const CompletedHandlerTable* table;
};

#undef VARNWICK_UNKNOWN_SLOTS

constexpr std::size_t slot(std::size_t offset) { return offset / sizeof(void*); }
static_assert(slot(offsetof(WebViewTable, Navigate)) == 5);
static_assert(slot(offsetof(ControllerTable, put_Bounds)) == 6);
static_assert(slot(offsetof(ControllerTable, Close)) == 24);
static_assert(slot(offsetof(ControllerTable, get_CoreWebView2)) == 25);
static_assert(slot(offsetof(EnvironmentTable, CreateCoreWebView2Controller)) == 3);
static_assert(slot(offsetof(CompletedHandlerTable, Invoke)) == 3);

}  // namespace varnwick::app::webview2
