// The Win32 backend of the platform layer: UTF-8 paths, private files and folders, error codes,
// child processes with pipes and exit codes, the program lookup and thread names.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/text.h"
#include "file_text.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/win32/wide.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Sets a variable for one test (through the system, so children see it) and removes it after.
struct ScopedWideEnv {
  std::wstring name;
  ScopedWideEnv(const wchar_t* n, const std::string& value) : name(n) {
    SetEnvironmentVariableW(n, platform::win32::to_wide(value).c_str());
  }
  ~ScopedWideEnv() { SetEnvironmentVariableW(name.c_str(), nullptr); }
};

}  // namespace

TEST(Win32Files, NonAsciiPathsWithSpacesRoundTrip) {
  TempDir tmp;
  const fs::path dir = tmp.path / utf8_path("Caf\xC3\xA9 \xE8\xAE\xBE/\xE6\x95\xB0\xE6\x8D\xAE \xC3\xBC");
  ASSERT_FALSE(platform::create_private_directories(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(path_utf8(dir.filename()), "\xE6\x95\xB0\xE6\x8D\xAE \xC3\xBC");

  const fs::path file = dir / utf8_path("queue \xE4\xB8\xAD.json");
  EXPECT_EQ(platform::write_file(file, "one"), std::nullopt);
  EXPECT_EQ(platform::read_file(file), "one");
  EXPECT_EQ(platform::replace_file(file, "two"), std::nullopt);
  EXPECT_EQ(platform::read_file(file), "two");
  EXPECT_EQ(fs::file_size(file), 3u);

  // Appends land at the end, also after another writer grew the file.
  const fs::path log = dir / utf8_path("service \xC3\xA9.log");
  auto opened = platform::open_append_file(log, false);
  ASSERT_TRUE(std::holds_alternative<platform::AppendFile>(opened)) << std::get<int>(opened);
  auto append = std::get<platform::AppendFile>(opened);
  platform::append_bytes(append, "a\n");
  EXPECT_EQ(platform::write_file(log, "xyz\n"), std::nullopt);  // shared for writing
  platform::append_bytes(append, "b\n");
  CloseHandle(reinterpret_cast<HANDLE>(append.handle));
  EXPECT_EQ(platform::read_file(log), "xyz\nb\n");

  // Emptied when asked.
  opened = platform::open_append_file(log, true);
  ASSERT_TRUE(std::holds_alternative<platform::AppendFile>(opened));
  platform::append_bytes(std::get<platform::AppendFile>(opened), "c\n");
  CloseHandle(reinterpret_cast<HANDLE>(std::get<platform::AppendFile>(opened).handle));
  EXPECT_EQ(platform::read_file(log), "c\n");

  // No temporary file is left beside the replaced one.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2u);
}

TEST(Win32Files, UnwritableFoldersAndNonFilesAreRefused) {
  TempDir tmp;
  const fs::path file = tmp.path / "plain";
  ASSERT_EQ(platform::write_file(file, "x"), std::nullopt);

  // A file stands where a folder should be.
  auto ec = platform::create_private_directories(file / "data");
  EXPECT_EQ(ec.value(), ERROR_DIRECTORY);
  auto error = platform::write_file(file / "data.json", "x");
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("(os error 3)"), std::string::npos) << *error;
  EXPECT_NE(platform::replace_file_errno(file / "data.json", "x"), 0);
  auto opened = platform::open_append_file(file / "service.log", false);
  ASSERT_TRUE(std::holds_alternative<int>(opened));
  EXPECT_EQ(std::get<int>(opened), ERROR_PATH_NOT_FOUND);

  // Folders and devices are not files.
  EXPECT_EQ(platform::read_file(tmp.path), std::nullopt);
  EXPECT_EQ(platform::read_file(tmp.path / "missing"), std::nullopt);
  EXPECT_EQ(platform::read_file("NUL"), std::nullopt);
  EXPECT_TRUE(platform::write_file("NUL", "x"));
  EXPECT_TRUE(std::holds_alternative<int>(platform::open_append_file(tmp.path, false)));

  // The cap.
  EXPECT_EQ(platform::read_file(file, 0), std::nullopt);
  EXPECT_EQ(platform::read_file(file, 1), "x");
}

// A preference file as a running browser holds it: open for writing, others may read and write.
TEST(Win32Files, CappedCopiesOfAFileABrowserHoldsOpen) {
  TempDir tmp;
  const fs::path file = tmp.path / utf8_path("Secure Pr\xC3\xA9""ferences");
  ASSERT_EQ(platform::write_file(file, "{\"extensions\":{}}"), std::nullopt);
  HANDLE writer = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
  const std::string text = "{\"extensions\":{\"settings\":{}}}";
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(writer, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));

  // A copy left by an earlier run is replaced; the copy can be removed while the writer stays.
  const fs::path copy = tmp.path / "copy.tmp";
  ASSERT_EQ(platform::write_file(copy, "left over, and longer than the file"), std::nullopt);
  ASSERT_TRUE(platform::copy_file_capped(file, copy, text.size()));
  EXPECT_EQ(platform::read_file(copy), text);
  EXPECT_TRUE(fs::remove(copy));

  // One byte over the cap: refused, and no copy left (nor the earlier one it would have replaced).
  ASSERT_EQ(platform::write_file(copy, "left over"), std::nullopt);
  EXPECT_FALSE(platform::copy_file_capped(file, copy, text.size() - 1));
  EXPECT_FALSE(fs::exists(copy));
  CloseHandle(writer);

  // A read-only file gives a copy that can still be removed.
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(platform::copy_file_capped(file, copy, platform::kMaxReadBytes));
  EXPECT_TRUE(fs::remove(copy));
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);

  // What is not a regular file gives no copy.
  for (const fs::path& source : {tmp.path, tmp.path / "missing", fs::path(L"NUL")}) {
    EXPECT_FALSE(platform::copy_file_capped(source, copy, platform::kMaxReadBytes)) << path_utf8(source);
    EXPECT_FALSE(fs::exists(copy)) << path_utf8(source);
  }
}

TEST(Win32System, FoldersEnvironmentAndErrorTexts) {
  EXPECT_TRUE(platform::temp_dir().is_absolute());
  EXPECT_TRUE(fs::is_directory(platform::temp_dir()));
  auto exe = platform::current_exe_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "unit_tests.exe");
  EXPECT_EQ(platform::current_process_id(), GetCurrentProcessId());

  {
    ScopedWideEnv value(L"OMBRIX_TEST_VAR", "\xE8\xAE\xBE \xC3\xA9");
    EXPECT_EQ(platform::env_var("OMBRIX_TEST_VAR"), "\xE8\xAE\xBE \xC3\xA9");
    ScopedWideEnv appdata(L"APPDATA", "C:\\r \xC3\xA9");
    EXPECT_EQ(path_utf8(*platform::roaming_app_data_dir()), "C:\\r \xC3\xA9");
  }
  EXPECT_EQ(platform::env_var("OMBRIX_TEST_VAR"), std::nullopt);
  SetEnvironmentVariableW(L"OMBRIX_TEST_VAR", L"");
  EXPECT_EQ(platform::env_var("OMBRIX_TEST_VAR"), "");
  SetEnvironmentVariableW(L"OMBRIX_TEST_VAR", nullptr);
  // An unpaired surrogate is no text.
  SetEnvironmentVariableW(L"OMBRIX_TEST_VAR", L"a\xD800");
  EXPECT_EQ(platform::env_var("OMBRIX_TEST_VAR"), std::nullopt);
  SetEnvironmentVariableW(L"OMBRIX_TEST_VAR", nullptr);

  // Without APPDATA the known folder is used.
  {
    auto saved = platform::env_var("LOCALAPPDATA");
    SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
    auto local = platform::local_app_data_dir();
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->is_absolute());
    if (saved) SetEnvironmentVariableW(L"LOCALAPPDATA", platform::win32::to_wide(*saved).c_str());
  }

  // Windows codes, whether or not the system has a text for them.
  for (int code : {2, 5, 10048, 10060}) {
    const std::string text = platform::os_error_text(code);
    const std::string tail = " (os error " + std::to_string(code) + ")";
    ASSERT_GT(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

TEST(Win32System, ThreadsCarryTheirNames) {
  std::string seen;
  ASSERT_EQ(platform::run_thread_and_join("ipc-\xE8\xAE\xBE", 256 * 1024, [&] { seen = platform::os_thread_name(); }),
            std::nullopt);
  EXPECT_EQ(seen, "ipc-\xE8\xAE\xBE");
}

TEST(Win32Process, PipesEnvironmentAndExitCodes) {
  for (int code : {0, 7, 300}) {
    platform::SpawnOptions o;
    o.program = OMBRIX_TEST_CHILD;
    o.args = {std::to_string(code)};
    o.env_set = {{"OMBRIX_TEST_VAR", "\xC3\xA9 x"}};
    o.in = o.out = o.err = platform::StdStream::Pipe;
    auto [child, error] = platform::spawn(o);
    ASSERT_TRUE(child) << error;
    ASSERT_FALSE(child->in.write_all({"from ", "parent\n"}));
    child->in.close();
    EXPECT_EQ(read_all(std::move(child->out)), "\xC3\xA9 x|from parent\n");  // binary: no \r added
    EXPECT_EQ(read_all(std::move(child->err)), "err");
    auto waited = child->wait();
    EXPECT_TRUE(waited.ok) << waited.error;
    EXPECT_EQ(waited.exit_code, code);
  }
}

TEST(Win32Process, NullStreamsAndFailures) {
  platform::SpawnOptions o;
  o.program = OMBRIX_TEST_CHILD;
  o.args = {"3"};
  o.in = o.out = o.err = platform::StdStream::Null;
  auto [child, error] = platform::spawn(o);
  ASSERT_TRUE(child) << error;
  EXPECT_FALSE(child->out.valid());
  EXPECT_EQ(child->wait().exit_code, 3);
  // Waited for: nothing is left to wait for or end.
  EXPECT_FALSE(child->wait().ok);
  EXPECT_FALSE(child->kill());

  TempDir tmp;
  o.program = tmp.path / "missing.exe";
  auto [none, text] = platform::spawn(o);
  EXPECT_FALSE(none);
  EXPECT_NE(text.find("(os error 2)"), std::string::npos) << text;
}

// After the program's own folder come the system folder and the Windows folder, then PATH: a
// program of the same name in a PATH folder is passed over.
TEST(Win32Process, TheSystemFolderAndTheWindowsFolderComeBeforePath) {
  auto folder = [](UINT (*get)(LPWSTR, UINT)) {
    wchar_t buf[MAX_PATH];
    const UINT n = get(buf, MAX_PATH);
    return fs::path(std::wstring(buf, n));
  };
  const fs::path system = folder(&GetSystemDirectoryW), windows = folder(&GetWindowsDirectoryW);
  // A program of the Windows folder that the system folder lacks.
  std::string windows_only;
  for (const char* name : {"regedit", "winhlp32", "hh", "explorer"}) {
    const std::string file = std::string(name) + ".exe";
    if (fs::is_regular_file(windows / file) && !fs::exists(system / file)) {
      windows_only = name;
      break;
    }
  }
  TempDir tmp;
  for (const char* name : {"reg.exe", "node.exe"}) std::ofstream(tmp.path / name) << "";
  if (!windows_only.empty()) std::ofstream(tmp.path / (windows_only + ".exe")) << "";
  ScopedWideEnv path(L"PATH", path_utf8(tmp.path));
  EXPECT_EQ(platform::find_program("reg"), system / "reg.exe");
  EXPECT_EQ(platform::find_program("node"), tmp.path / "node.exe");
  if (!windows_only.empty()) {
    EXPECT_EQ(platform::find_program(windows_only), windows / (windows_only + ".exe"));
  }
  // No other extension than .exe is tried.
  std::ofstream(tmp.path / "tool.cmd") << "";
  EXPECT_EQ(platform::find_program("tool"), std::nullopt);
}

TEST(Win32Process, NodeIsFoundAsNodeExeOnPathNeverInTheCurrentFolder) {
  TempDir tmp;
  const fs::path first = tmp.path / utf8_path("Program Files \xE8\xAE\xBE");
  const fs::path second = tmp.path / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  std::ofstream(second / "node.exe") << "";
  std::ofstream(tmp.path / "node.exe") << "";
  fs::create_directories(first / "node.exe.d");

  auto saved_cwd = fs::current_path();
  fs::current_path(tmp.path);
  ScopedWideEnv path(L"PATH", ".;;" + path_utf8(first) + ";\"" + path_utf8(second) + "\"");
  auto found = platform::find_program("node");
  fs::current_path(saved_cwd);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, second / "node.exe");
}
