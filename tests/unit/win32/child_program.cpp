// A child for the Win32 process tests: writes the value of OMBRIX_TEST_VAR and then its standard
// input to standard output, "err" to standard error, and ends with the code given as argument.
#include <windows.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
  wchar_t value[256] = {};
  const DWORD n = GetEnvironmentVariableW(L"OMBRIX_TEST_VAR", value, 256);
  char utf8[1024] = {};
  const int len = n && n < 256 ? WideCharToMultiByte(CP_UTF8, 0, value, static_cast<int>(n), utf8, sizeof utf8, nullptr, nullptr) : 0;
  std::string text = std::string(utf8, static_cast<size_t>(len)) + "|";
  DWORD done = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) WriteFile(out, buf, got, &done, nullptr);
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), "err", 3, &done, nullptr);
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
