// A stand-in for node.exe in the tests of the Windows program: appends its arguments, one a line in
// UTF-8, to the file NODE_STANDIN_OUT names, and ends with 0.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  wchar_t out[32768];
  if (GetEnvironmentVariableW(L"NODE_STANDIN_OUT", out, 32768) == 0) return 3;
  std::string text;
  for (int i = 1; i < argc; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
    text += arg + "\n";
  }
  HANDLE file = CreateFileW(out, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 4;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return ok ? 0 : 5;
}
