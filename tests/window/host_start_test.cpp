// The helper a host includes to start the updater: the command line it builds, read back by the
// updater's own reader, and a real start through the shell.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "engine/command_line.h"
#include "ktupdate/start_updater.h"
#include "tests/support/each_row.h"
#include "tests/support/installation.h"
#include "tests/support/test_files.h"

extern "C" int QuoteArgumentsFromC(const wchar_t* mainPath, const wchar_t* newPath, wchar_t* buffer,
                                   int capacity);
extern "C" DWORD StartWithShellFailingWithoutError(const wchar_t* updaterPath,
                                                   const wchar_t* mainPath, const wchar_t* newPath);
DWORD CheckPathFromCxx98(const wchar_t* path);
extern "C" BOOL IsHandedFileFromC89(const wchar_t* newPath, const wchar_t* recordPath);
extern "C" DWORD RecordHandedFileFromC89(const wchar_t* newPath, const wchar_t* recordPath);

namespace ktupdate::testing {
namespace {

using namespace std::chrono_literals;

std::wstring QuotedArguments(const std::wstring& mainPath, const std::wstring& newPath,
                             int capacity = 1024) {
  std::wstring buffer(static_cast<size_t>(capacity), L'\0');
  const int length =
      KTUpdateQuoteArguments(mainPath.c_str(), newPath.c_str(), buffer.data(), capacity);
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

TEST(HostStart, BothPathsArriveWholeAtTheUpdater) {
  const struct {
    std::wstring mainPath, newPath;
  } cases[] = {
      {.mainPath = L"C:\\App\\App.exe", .newPath = L"C:\\App\\App.exe.temp"},
      {.mainPath = L"C:\\Program Files\\主程序\\App.exe",
       .newPath = L"C:\\Program Files\\主程序\\App.exe.temp"},
      {.mainPath = L"\\\\server\\share\\a b\\",
       .newPath = L"D:\\x\\"},  // a backslash before the quote is plain text
      {.mainPath = L"C:\\a;b&c^d %PATH%\\App.exe", .newPath = L"C:\\a;b&c^d %PATH%\\App.exe.temp"},
  };
  ForEachRow(cases, [&](const auto& c) {
    SCOPED_TRACE(Utf8(c.mainPath + L" | " + c.newPath));
    const std::wstring tail = QuotedArguments(c.mainPath, c.newPath);
    EXPECT_EQ(tail, L"\"" + c.mainPath + L"\" \"" + c.newPath + L"\"");
    wchar_t fromC[1024];
    ASSERT_EQ(QuoteArgumentsFromC(c.mainPath.c_str(), c.newPath.c_str(), fromC, 1024),
              static_cast<int>(tail.size()));
    EXPECT_EQ(std::wstring(fromC), tail);
    const std::wstring commandLine = L"\"C:\\App\\KTUpdate.exe\" " + tail;
    EXPECT_EQ(CountArguments(commandLine), 2);
    EXPECT_EQ(ArgumentAt(commandLine, 1), c.mainPath);
    EXPECT_EQ(ArgumentAt(commandLine, 2), c.newPath);
  });
}

TEST(HostStart, RefusesWhatCannotBeQuoted) {
  EXPECT_EQ(QuotedArguments(L"", L"C:\\App\\App.exe.temp"), L"");
  EXPECT_EQ(QuotedArguments(L"C:\\App\\App.exe", L""), L"");
  EXPECT_EQ(QuotedArguments(L"C:\\App\\\"App.exe", L"C:\\App\\App.exe.temp"), L"");
  // "a" "b" and its NUL need 8 characters.
  EXPECT_EQ(QuotedArguments(L"a", L"b", 7), L"");
  EXPECT_EQ(QuotedArguments(L"a", L"b", 8), L"\"a\" \"b\"");
  // No updater stands at the path: a path let through would show as the shell's error for a
  // missing updater, never as a real updater started and left running.
  TempFolder folder;
  EXPECT_EQ(KTUpdateStart((folder / L"KTUpdate.exe").c_str(), L"C:\\a\"b", L"C:\\c.temp"),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(HostStart, NoUpdaterAtThePathIsAnErrorNotABox) {
  TempFolder folder;
  EXPECT_EQ(KTUpdateStart((folder / L"KTUpdate.exe").c_str(), L"C:\\App\\App.exe",
                          L"C:\\App\\App.exe.temp"),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A shell that refuses a start without setting an error (the thread's last error still 0) must
// not make the host exit as if the updater ran: the helper reports a failure of its own.
TEST(HostStart, AShellFailureWithoutAnErrorIsNeverAStart) {
  TempFolder folder;
  EXPECT_EQ(StartWithShellFailingWithoutError(FixturePath(L"KTUpdate.exe").c_str(),
                                              (folder / L"App.exe").c_str(),
                                              (folder / L"App.exe.temp").c_str()),
            static_cast<DWORD>(ERROR_GEN_FAILURE));
}

// The header as a C++98 host compiles it decides as the C++20 one does.
TEST(HostStart, TheHeaderAsCxx98ChecksPathsAlike) {
  for (const wchar_t* path : {L"C:\\App\\App.exe", L"App.exe", L" C:\\App.exe", L""}) {
    EXPECT_EQ(CheckPathFromCxx98(path), KTUpdateCheckPath(path));
  }
}

// Each path a host passes reaches the updater whole or not at all: what the updater would read as
// another path, or what the system would cut, is refused before anything starts, each with its
// own error. The updater named here does not exist, so that a path let through shows as the
// shell's error for a missing updater instead of a start.
TEST(HostStart, RefusesPathsTheUpdaterWouldReadOtherwise) {
  TempFolder folder;
  const std::wstring updater = folder / L"KTUpdate.exe";
  const std::wstring main = folder / L"App.exe";
  const std::wstring newFile = main + L".temp";
  // The longest arguments that fit: "updater" "main" "new" and the NUL make the system's limit.
  const size_t room = KTUPDATE_COMMAND_LINE_LIMIT - (updater.size() + 3) - 1 - 5;
  const std::wstring longMain = main + std::wstring(room / 2 - main.size(), L'x');
  const std::wstring longNew = newFile + std::wstring(room - room / 2 - newFile.size(), L'y');
  const struct {
    const char* what;
    std::wstring updater, main, newFile;
    DWORD error;
  } cases[] = {
      {.what = "the paths as they should be",
       .updater = updater,
       .main = main,
       .newFile = newFile,
       .error = ERROR_FILE_NOT_FOUND},
      {.what = "a missing folder of the updater",
       .updater = folder / L"缺少的 目录\\KTUpdate.exe",
       .main = main,
       .newFile = newFile,
       .error = ERROR_PATH_NOT_FOUND},
      {.what = "a relative main path",
       .updater = updater,
       .main = L"App.exe",
       .newFile = newFile,
       .error = ERROR_BAD_PATHNAME},
      {.what = "a relative new path",
       .updater = updater,
       .main = main,
       .newFile = L"dir\\App.exe.temp",
       .error = ERROR_BAD_PATHNAME},
      {.what = "a path relative to a drive's current folder",
       .updater = updater,
       .main = L"C:App.exe",
       .newFile = newFile,
       .error = ERROR_BAD_PATHNAME},
      {.what = "a path relative to the current drive",
       .updater = updater,
       .main = L"\\App\\App.exe",
       .newFile = newFile,
       .error = ERROR_BAD_PATHNAME},
      {.what = "a relative updater path",
       .updater = L"KTUpdate.exe",
       .main = main,
       .newFile = newFile,
       .error = ERROR_BAD_PATHNAME},
      {.what = "a leading space",
       .updater = updater,
       .main = L" " + main,
       .newFile = newFile,
       .error = ERROR_INVALID_NAME},
      {.what = "a trailing space",
       .updater = updater,
       .main = main,
       .newFile = newFile + L" ",
       .error = ERROR_INVALID_NAME},
      {.what = "a trailing tab",
       .updater = updater,
       .main = main + L"\t",
       .newFile = newFile,
       .error = ERROR_INVALID_NAME},
      {.what = "a leading control character",
       .updater = updater,
       .main = main,
       .newFile = L"\x01" + newFile,
       .error = ERROR_INVALID_NAME},
      {.what = "a trailing line break on the updater",
       .updater = updater + L"\r\n",
       .main = main,
       .newFile = newFile,
       .error = ERROR_INVALID_NAME},
      {.what = "a command line exactly at the system's limit",
       .updater = updater,
       .main = longMain,
       .newFile = longNew,
       .error = ERROR_FILE_NOT_FOUND},
      {.what = "one character past the system's limit",
       .updater = updater,
       .main = longMain + L"x",
       .newFile = longNew,
       .error = ERROR_FILENAME_EXCED_RANGE},
      {.what = "an updater path past the limit on its own",
       .updater = updater + std::wstring(32767, L'z'),
       .main = main,
       .newFile = newFile,
       .error = ERROR_FILENAME_EXCED_RANGE},
  };
  ASSERT_EQ(updater.size() + 3 + longMain.size() + longNew.size() + 5 + 1,
            size_t{KTUPDATE_COMMAND_LINE_LIMIT});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KTUpdateStart(c.updater.c_str(), c.main.c_str(), c.newFile.c_str()), c.error);
  }
}

FILETIME LastWriteTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  EXPECT_TRUE(::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  return data.ftLastWriteTime;
}

void SetLastWriteTime(const std::wstring& path, const FILETIME& time) {
  const UniqueFile file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(file && ::SetFileTime(file.get(), nullptr, nullptr, &time));
}

// Appends `bytes` to the file at `path`, which stays the same file (its id kept).
void Append(const std::wstring& path, const std::string& bytes) {
  const UniqueFile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  DWORD written = 0;
  EXPECT_TRUE(file && ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                                  &written, nullptr));
}

// A host records the download it hands over and later asks whether a download it finds is that
// very file: only the same file, unchanged, is; another file at its name is not, even of the same
// size and time (a new download), nor is the same file changed since. The header compiled as C89
// decides alike.
TEST(HostStart, TellsTheHandedOverFileFromAnyOther) {
  const std::string download = "the new version";
  const struct {
    const char* what;
    std::function<void(const std::wstring& newPath, const std::wstring& recordPath)> after;
    bool handed;
  } cases[] = {
      {.what = "the same file, untouched", .after = [](auto&, auto&) {}, .handed = true},
      {.what = "the same file, moved away and back",
       .after =
           [](const std::wstring& newPath, auto&) {
             EXPECT_TRUE(::MoveFileW(newPath.c_str(), (newPath + L".away").c_str()));
             EXPECT_TRUE(::MoveFileW((newPath + L".away").c_str(), newPath.c_str()));
           },
       .handed = true},
      {.what = "the same file, its last write time alone changed",
       .after =
           [](const std::wstring& newPath, auto&) {
             FILETIME time = LastWriteTime(newPath);
             time.dwHighDateTime += 1;
             SetLastWriteTime(newPath, time);
           },
       .handed = false},
      {.what = "the same file, a byte longer, its last write time set back",
       .after =
           [](const std::wstring& newPath, auto&) {
             const FILETIME time = LastWriteTime(newPath);
             Append(newPath, "!");
             SetLastWriteTime(newPath, time);
           },
       .handed = false},
      {.what = "another file of the same size and last write time at its name",
       .after =
           [&download](const std::wstring& newPath, auto&) {
             const std::wstring other = newPath + L".other";
             WriteBytes(other, std::string(download.size(), 'x'));
             SetLastWriteTime(other, LastWriteTime(newPath));
             EXPECT_TRUE(::DeleteFileW(newPath.c_str()));
             EXPECT_TRUE(::MoveFileW(other.c_str(), newPath.c_str()));
           },
       .handed = false},
      {.what = "no file at the download's path",
       .after = [](const std::wstring& newPath,
                   auto&) { EXPECT_TRUE(::DeleteFileW(newPath.c_str())); },
       .handed = false},
      {.what = "no record",
       .after =
           [](auto&, const std::wstring& recordPath) {
             EXPECT_TRUE(::DeleteFileW(recordPath.c_str()));
           },
       .handed = false},
      {.what = "the record cut short by a byte",
       .after =
           [](auto&, const std::wstring& recordPath) {
             const std::string record = ReadBytes(recordPath).value_or("");
             WriteBytes(recordPath, record.substr(0, record.size() - 1));
           },
       .handed = false},
      {.what = "the record a byte longer",
       .after = [](auto&, const std::wstring& recordPath) { Append(recordPath, "!"); },
       .handed = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    const std::wstring newPath = folder / L"App.exe.temp";
    const std::wstring recordPath = newPath + L".attempt";
    WriteBytes(newPath, download);
    EXPECT_EQ(KTUpdateRecordHandedFile(newPath.c_str(), recordPath.c_str()),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(KTUpdateIsHandedFile(newPath.c_str(), recordPath.c_str()));
    c.after(newPath, recordPath);
    EXPECT_EQ(KTUpdateIsHandedFile(newPath.c_str(), recordPath.c_str()) != FALSE, c.handed);
    EXPECT_EQ(IsHandedFileFromC89(newPath.c_str(), recordPath.c_str()) != FALSE, c.handed);
  }
}

// A record that cannot be made says why, and leaves the download as it was: the host then starts
// nothing.
TEST(HostStart, ARecordThatCannotBeMadeIsAnError) {
  TempFolder folder;
  const std::wstring newPath = folder / L"App.exe.temp";
  WriteBytes(newPath, "the new version");
  const struct {
    const char* what;
    std::wstring newPath, recordPath;
    DWORD error;
  } cases[] = {
      {.what = "no download path",
       .newPath = L"",
       .recordPath = newPath + L".attempt",
       .error = ERROR_INVALID_PARAMETER},
      {.what = "no record path",
       .newPath = newPath,
       .recordPath = L"",
       .error = ERROR_INVALID_PARAMETER},
      {.what = "the record at the download's own path",
       .newPath = newPath,
       .recordPath = folder / L"APP.EXE.TEMP",
       .error = ERROR_INVALID_PARAMETER},
      {.what = "no download at the path",
       .newPath = folder / L"Other.exe.temp",
       .recordPath = folder / L"Other.exe.temp.attempt",
       .error = ERROR_FILE_NOT_FOUND},
      {.what = "no folder for the record",
       .newPath = newPath,
       .recordPath = folder / L"缺少的 目录\\App.exe.temp.attempt",
       .error = ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KTUpdateRecordHandedFile(c.newPath.c_str(), c.recordPath.c_str()), c.error);
    EXPECT_EQ(RecordHandedFileFromC89(c.newPath.c_str(), c.recordPath.c_str()), c.error);
    EXPECT_EQ(ReadBytes(newPath), std::optional<std::string>("the new version"));
    if (c.error != ERROR_INVALID_PARAMETER) {
      EXPECT_FALSE(PathExists(c.recordPath));
    }
  }
}

// Under Wine there is no consent prompt: the shell starts the updater at once, as it does for a
// host that already runs elevated. A refused prompt (ERROR_CANCELLED) can only be shown on Windows.
// Ends, when it goes, every updater whose window is still open: the shell gives the test no handle
// of the process it started, and one left running would make the next test fail.
struct EndsTheUpdatersLeft {
  ~EndsTheUpdatersLeft() {
    for (int left = 0; left < 10; ++left) {
      const HWND window = ::FindWindowW(L"KTUpdateForm", nullptr);
      if (window == nullptr) return;
      DWORD processId = 0;
      ::GetWindowThreadProcessId(window, &processId);
      const UniqueKernelHandle process(
          ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId));
      if (!process) return;
      ::TerminateProcess(process.get(), 1);
      if (::WaitForSingleObject(process.get(), 10000) != WAIT_OBJECT_0) return;
    }
  }
};

TEST(HostStart, TheShellStartsTheUpdaterWhichUpdates) {
  Installation app;
  const EndsTheUpdatersLeft ending;
  ASSERT_EQ(KTUpdateStart(FixturePath(L"KTUpdate.exe").c_str(), app.mainPath.c_str(),
                          app.newPath.c_str()),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(WaitUntil([&] { return RecordedStarts(app.mainPath).size() == 1; }, 20s));
  EXPECT_EQ(ReadBytes(app.mainPath), RecordingMainProgram(2));
  EXPECT_FALSE(PathExists(app.newPath));
  // The updater closes itself soon after.
  EXPECT_TRUE(WaitUntil([] { return !::FindWindowW(L"KTUpdateForm", nullptr); }, 20s));
}

}  // namespace
}  // namespace ktupdate::testing
