// Stand-in for adb.exe in the Windows tests: prints the path it was started from, how many
// processes share its console, whether a handle named by the test was inherited, and then every argument
// exactly as its C runtime split the command line, one per line in brackets, all in UTF-8.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

void print(HANDLE out, const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                      nullptr);
  DWORD written = 0;
  WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  print(out, std::wstring(L"program: ") + self + L"\n");
  // A child started with CREATE_NO_WINDOW gets a console of its own, without a window, instead
  // of joining its parent's: so it is the only process attached to it.
  DWORD attached[8];
  const DWORD sharing = GetConsoleProcessList(attached, 8);
  print(out, L"console processes: " + std::to_wstring(sharing) + L"\n");
  wchar_t probe[32];
  if (GetEnvironmentVariableW(L"VARNWICK_PROBE_HANDLE", probe, 32) > 0) {
    const auto handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::wcstoull(probe, nullptr, 10)));
    DWORD flags = 0;
    print(out, std::wstring(L"probe: ") + (GetHandleInformation(handle, &flags) ? L"inherited" : L"absent") +
                   L"\n");
  }
  for (int index = 1; index < argc; ++index) print(out, std::wstring(L"[") + argv[index] + L"]\n");
  return 7;
}
