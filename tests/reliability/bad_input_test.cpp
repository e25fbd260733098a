// The real KTUpdate.exe given bad input: each case ends in its defined outcome, with exit code 0,
// without a crash, without waiting longer than its wait is documented to last, and without a
// change to any file it should not change.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tests/support/each_row.h"
#include "tests/support/installation.h"
#include "tests/support/window_texts.h"

namespace ktupdate::testing {
namespace {

using namespace std::chrono_literals;

// Every file and folder under `folder`, by relative name: a folder as "<folder>", a file as its
// bytes, marked when read-only. The records the recording main program keeps of its starts are
// left out: starting the program is allowed in every case.
std::map<std::wstring, std::string> Snapshot(const std::wstring& folder,
                                             const std::wstring& prefix = L"") {
  std::map<std::wstring, std::string> entries;
  WIN32_FIND_DATAW found;
  UniqueFind search(::FindFirstFileW((folder + L"\\*").c_str(), &found));
  if (!search) return entries;
  do {
    const std::wstring name = found.cFileName;
    const std::wstring path = folder + L"\\" + name;
    if (name == L"." || name == L"..") continue;
    if (name.ends_with(L".starts") || name.ends_with(L".folders") || name.ends_with(L".rights") ||
        name.ends_with(L".security")) {
      continue;
    }
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      entries[prefix + name] = "<folder>";
      entries.merge(Snapshot(path, prefix + name + L"\\"));
    } else {
      const bool readOnly = found.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
      entries[prefix + name] = (readOnly ? "[read-only] " : "") + ReadBytes(path).value_or("?");
    }
  } while (::FindNextFileW(search.get(), &found));
  return entries;
}

// The names whose entries differ between two snapshots, for the failure message.
std::string Differences(const std::map<std::wstring, std::string>& expected,
                        const std::map<std::wstring, std::string>& actual) {
  std::string text;
  for (const auto& [name, contents] : expected) {
    const auto there = actual.find(name);
    if (there == actual.end())
      text += " missing: " + Utf8(name) + ";";
    else if (there->second != contents)
      text += " changed: " + Utf8(name) + ";";
  }
  for (const auto& [name, contents] : actual) {
    if (!expected.contains(name)) text += " new: " + Utf8(name) + ";";
  }
  return text;
}

enum class Outcome {
  kReplaced,  // the update goes ahead: "完成", and the window closes itself
  kFailed,    // "升级失败" with the retry button, the status line as given
  kIdle,      // fewer than two arguments: the window only asks to be closed
  kWaiting,   // the main file never becomes writable: the window waits until it is closed
};

struct BadInputCase {
  const char* what;
  // Makes the files the case needs in the folder and returns the command line tail; a process it
  // leaves in `holder` holds on during the run.
  std::function<std::wstring(const std::wstring& folder, ChildProcess& holder)> arrange;
  Outcome outcome;
  std::wstring status;  // the status line at the end, for kFailed
};

const std::string kOldProgram = ProgramOfSize(0, 1);
const std::string kNewProgram = ProgramOfSize(200 * 1024, 2);

std::wstring MainIn(const std::wstring& folder) { return folder + L"\\Main.exe"; }
std::wstring NewIn(const std::wstring& folder) { return folder + L"\\Main.exe.temp"; }

// The usual pair: the main program and a new version of it.
void InstallBoth(const std::wstring& folder) {
  WriteBytes(MainIn(folder), kOldProgram);
  WriteBytes(NewIn(folder), kNewProgram);
}

std::wstring BothArguments(const std::wstring& folder) {
  return Quoted(MainIn(folder)) + L" " + Quoted(NewIn(folder));
}

const std::wstring kMissingFolder = L"\\缺少的 目录";

TEST(BadInput, EachEndsInItsDefinedOutcome) {
  const BadInputCase cases[] = {
      {.what = "the main path names a folder",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             ::CreateDirectoryW(MainIn(f).c_str(), nullptr);
             WriteBytes(NewIn(f), kNewProgram);
             return BothArguments(f);
           },
       .outcome = Outcome::kFailed,
       .status = L"重命名文件"},
      {.what = "the new path names a folder",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             WriteBytes(MainIn(f), kOldProgram);
             ::CreateDirectoryW(NewIn(f).c_str(), nullptr);
             return BothArguments(f);
           },
       .outcome = Outcome::kFailed,
       .status = L"文件不存在"},
      {.what = "both paths in a missing folder",
       .arrange = [](const std::wstring& f,
                     ChildProcess&) { return BothArguments(f + kMissingFolder); },
       .outcome = Outcome::kFailed,
       .status = L"文件不存在"},
      {.what = "the main path in a missing folder, the new file present",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             WriteBytes(NewIn(f), kNewProgram);
             return Quoted(MainIn(f + kMissingFolder)) + L" " + Quoted(NewIn(f));
           },
       .outcome = Outcome::kFailed,
       .status = L"重命名文件"},
      {.what = "UNC paths to a server that is not there",
       .arrange = [](const std::wstring&,
                     ChildProcess&) { return BothArguments(L"\\\\server\\share"); },
       .outcome = Outcome::kFailed,
       .status = L"文件不存在"},
      {.what = "a UNC main path, the new file present",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             WriteBytes(NewIn(f), kNewProgram);
             return Quoted(L"\\\\server\\share\\Main.exe") + L" " + Quoted(NewIn(f));
           },
       .outcome = Outcome::kFailed,
       .status = L"重命名文件"},
      {.what = "two paths of 15,000 characters each",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             InstallBoth(f);
             const std::wstring longName = f + L"\\" + std::wstring(15000, L'x');
             return Quoted(longName + L".exe") + L" " + Quoted(longName + L".exe.temp");
           },
       .outcome = Outcome::kFailed,
       .status = L"文件不存在"},
      {.what = "one argument of 30,000 characters",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             InstallBoth(f);
             return Quoted(MainIn(f) + std::wstring(30000, L'y'));
           },
       .outcome = Outcome::kIdle,
       .status = L""},
      {.what = "the main path equal to the new path",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             WriteBytes(NewIn(f), kNewProgram);
             return Quoted(NewIn(f)) + L" " + Quoted(NewIn(f));
           },
       .outcome = Outcome::kFailed,
       .status = L"重命名文件"},
      {.what = "one file under two spellings",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             WriteBytes(NewIn(f), kNewProgram);
             return Quoted(f + L"\\.\\MAIN.EXE.TEMP") + L" " + Quoted(NewIn(f));
           },
       .outcome = Outcome::kFailed,
       .status = L"重命名文件"},
      {.what = "the first quote left open: one argument",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             InstallBoth(f);
             return L"\"" + MainIn(f) + L" " + NewIn(f);
           },
       .outcome = Outcome::kIdle,
       .status = L""},
      {.what = "the last quote left open: it runs to the end of the line",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             InstallBoth(f);
             return Quoted(MainIn(f)) + L" \"" + NewIn(f);
           },
       .outcome = Outcome::kReplaced,
       .status = L""},
      {.what = "control characters around and between the arguments",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             InstallBoth(f);
             return L"\x01" + Quoted(MainIn(f)) + L"\x1f\t" + Quoted(NewIn(f)) + L"\r\n";
           },
       .outcome = Outcome::kReplaced,
       .status = L""},
      {.what = "control characters inside the names",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             InstallBoth(f);
             return Quoted(f + L"\\Ma\x01in.exe") + L" " + Quoted(f + L"\\Ma\x01in.exe.temp");
           },
       .outcome = Outcome::kFailed,
       .status = L"文件不存在"},
      {.what = "a read-only main file",
       .arrange =
           [](const std::wstring& f, ChildProcess& holder) {
             InstallBoth(f);
             MakeReadOnly(MainIn(f));
             // Where the read-only mark alone does not refuse the open (Wine as root), a holder
             // that does not share writing refuses it as Windows would.
             if (!ReadOnlyRefusesWriting()) holder = HoldFile(MainIn(f), L"rd", -1);
             return BothArguments(f);
           },
       .outcome = Outcome::kWaiting,
       .status = L""},
      {.what = "both paths in the long-path form",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             InstallBoth(f);
             return Quoted(L"\\\\?\\" + MainIn(f)) + L" " + Quoted(L"\\\\?\\" + NewIn(f));
           },
       .outcome = Outcome::kReplaced,
       .status = L""},
      {.what = "both paths in the device namespace: no file at all",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             InstallBoth(f);
             return Quoted(L"\\\\.\\" + MainIn(f)) + L" " + Quoted(L"\\\\.\\" + NewIn(f));
           },
       .outcome = Outcome::kFailed,
       .status = L"文件不存在"},
      {.what = "the main path through the object namespace, the new file present",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             InstallBoth(f);
             return Quoted(L"\\\\?\\GLOBALROOT\\??\\" + MainIn(f)) + L" " + Quoted(NewIn(f));
           },
       .outcome = Outcome::kFailed,
       .status = L"重命名文件"},
      {.what = "the main path names the updater itself: it could never be released, and a restart "
               "would start the update again",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             WriteBytes(NewIn(f), kNewProgram);
             return Quoted(FixturePath(L"KTUpdate.exe")) + L" " + Quoted(NewIn(f));
           },
       .outcome = Outcome::kFailed,
       .status = L""},
      {.what = "a stream of the main file as the main path: no file",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             InstallBoth(f);
             return Quoted(MainIn(f) + L":stream") + L" " + Quoted(NewIn(f));
           },
       .outcome = Outcome::kFailed,
       .status = L"重命名文件"},
      {.what = "a stream of the new file as the new path: no file",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             InstallBoth(f);
             WriteBytes(NewIn(f) + L":x.temp", kNewProgram);
             return Quoted(MainIn(f)) + L" " + Quoted(NewIn(f) + L":x.temp");
           },
       .outcome = Outcome::kFailed,
       .status = L"文件不存在"},
      {.what = "the pipe share of this machine as the main path: no file",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             WriteBytes(NewIn(f), kNewProgram);
             return Quoted(L"\\\\localhost\\pipe\\Main.exe") + L" " + Quoted(NewIn(f));
           },
       .outcome = Outcome::kFailed,
       .status = L"重命名文件"},
      {.what = "an empty new file",
       .arrange =
           [](const std::wstring& f, ChildProcess&) {
             WriteBytes(MainIn(f), kOldProgram);
             WriteBytes(NewIn(f), "");
             return BothArguments(f);
           },
       .outcome = Outcome::kFailed,
       .status = L"重命名文件"},
  };
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    ChildProcess holder;
    const std::wstring arguments = c.arrange(folder.path(), holder);
    const auto before = Snapshot(folder.path());

    // A run that waits for the release of the main file is given a few seconds to show that it
    // keeps waiting; any other run ends or comes to rest well within the patience.
    const RunEnd end = RunToTheEnd(arguments, c.outcome == Outcome::kWaiting ? 3s : 30s);
    holder.Kill();
    EXPECT_EQ(end.exitCode, 0u) << end.timeline;

    auto expected = before;
    switch (c.outcome) {
      case Outcome::kReplaced:
        EXPECT_TRUE(end.endedByItself) << end.timeline;
        EXPECT_TRUE(end.showedDone) << end.timeline;
        expected[L"Main.exe"] = expected[L"Main.exe.temp"];
        expected.erase(L"Main.exe.temp");
        break;
      case Outcome::kFailed:
        EXPECT_EQ(end.last.headline, kFailed) << end.timeline;
        EXPECT_EQ(end.last.status, c.status) << end.timeline;
        break;
      case Outcome::kIdle:
        EXPECT_EQ(end.last.headline, kIdle) << end.timeline;
        break;
      case Outcome::kWaiting:
        EXPECT_FALSE(end.endedByItself) << end.timeline;
        EXPECT_EQ(end.last.headline, kStarting) << end.timeline;
        EXPECT_EQ(end.last.status, L"等待主程序退出") << end.timeline;
        break;
    }
    const auto after = Snapshot(folder.path());
    EXPECT_TRUE(after == expected)
        << "the folder is not as expected:" << Differences(expected, after);
    for (const auto& [name, contents] : after) {
      if (contents != "<folder>") WaitUntilLetGo(folder / name);
    }
  }
}

// A named pipe served by the test at the main path, in each spelling that reaches it, is never
// taken for the main file: nothing waits for it, nothing is started, and the pipe never sees a
// client. Were one to connect, it could only identify the updater, never act as it.
TEST(BadInput, ANamedPipeIsNeverTheMainFile) {
  const std::wstring name = L"ktupdate-test-" + std::to_wstring(::GetCurrentProcessId());
  // Through the pipe share of this machine, too: under Wine, which has no such share, those
  // spellings reach nothing either way; on Windows they reach the pipe.
  const std::wstring spellings[] = {L"\\\\.\\pipe\\" + name,
                                    L"\\\\?\\pipe\\" + name,
                                    L"//./pipe/" + name,
                                    L"\\\\localhost\\pipe\\" + name,
                                    L"\\\\127.0.0.1\\PIPE\\" + name,
                                    L"\\\\?\\UNC\\localhost\\pipe\\" + name};
  ForEachRow(spellings, [&](const std::wstring& pipePath) {
    SCOPED_TRACE(Utf8(pipePath));
    TempFolder folder;
    WriteBytes(NewIn(folder.path()), kNewProgram);
    const ListeningPipe pipe(name);
    ASSERT_TRUE(pipe);

    const RunEnd end = RunToTheEnd(Quoted(pipePath) + L" " + Quoted(NewIn(folder.path())));
    EXPECT_EQ(end.exitCode, 0u) << end.timeline;
    EXPECT_EQ(end.last.headline, kFailed) << end.timeline;
    EXPECT_EQ(end.last.status, L"重命名文件") << end.timeline;
    EXPECT_FALSE(end.timeline.find("等待主程序退出") != std::string::npos) << end.timeline;
    EXPECT_EQ(ReadBytes(NewIn(folder.path())), kNewProgram);

    EXPECT_FALSE(pipe.SawClient()) << "the updater opened the pipe";
    // Had one connected, it could only have identified the updater, never acted as it.
    EXPECT_LE(pipe.ClientGrants(), SecurityIdentification);
  });
}

}  // namespace
}  // namespace ktupdate::testing
