// The helper a host includes to start the updater: the command line it builds, read back by the
// updater's own reader, and a real start through the shell.
#include <gtest/gtest.h>

#include <windows.h>

#include "engine/command_line.h"
#include "ktupdate/start_updater.h"
#include "tests/support/test_files.h"

extern "C" int QuoteArgumentsFromC(const wchar_t* mainPath, const wchar_t* newPath, wchar_t* buffer,
                                   int capacity);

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
      {L"C:\\App\\App.exe", L"C:\\App\\App.exe.temp"},
      {L"C:\\Program Files\\主程序\\App.exe", L"C:\\Program Files\\主程序\\App.exe.temp"},
      {L"\\\\server\\share\\a b\\", L"D:\\x\\"},  // a backslash before the quote is plain text
      {L"C:\\a;b&c^d %PATH%\\App.exe", L"C:\\a;b&c^d %PATH%\\App.exe.temp"},
  };
  for (const auto& c : cases) {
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
  }
}

TEST(HostStart, RefusesWhatCannotBeQuoted) {
  EXPECT_EQ(QuotedArguments(L"", L"C:\\App\\App.exe.temp"), L"");
  EXPECT_EQ(QuotedArguments(L"C:\\App\\App.exe", L""), L"");
  EXPECT_EQ(QuotedArguments(L"C:\\App\\\"App.exe", L"C:\\App\\App.exe.temp"), L"");
  // "a" "b" and its NUL need 8 characters.
  EXPECT_EQ(QuotedArguments(L"a", L"b", 7), L"");
  EXPECT_EQ(QuotedArguments(L"a", L"b", 8), L"\"a\" \"b\"");
  EXPECT_EQ(KTUpdateStart(FixturePath(L"KTUpdate.exe").c_str(), L"C:\\a\"b", L"C:\\c.temp"),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(HostStart, NoUpdaterAtThePathIsAnErrorNotABox) {
  TempFolder folder;
  EXPECT_EQ(KTUpdateStart((folder / L"KTUpdate.exe").c_str(), L"C:\\App\\App.exe",
                          L"C:\\App\\App.exe.temp"),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Under Wine there is no consent prompt: the shell starts the updater at once, as it does for a
// host that already runs elevated. A refused prompt (ERROR_CANCELLED) can only be shown on Windows.
TEST(HostStart, TheShellStartsTheUpdaterWhichUpdates) {
  Installation app;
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
