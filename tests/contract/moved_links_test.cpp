// Links of the paths moved under a run, at every file call it makes: a folder link of the main
// path or of the new file's path pointed at another folder, the main file's folder renamed, and a
// parent folder of the path renamed, each right before one open, create or rename of the run
// (tests/contract/system_calls.h sees every one of them), one row per call. Nothing outside the
// folder first named may change, byte for byte, and a whole program must stay in that folder;
// with an unsigned and with a signed updater, and once as an attacker's watcher would race it.
//
// Under Wine a Unix symbolic link to a folder stands for a junction (Wine follows it as Windows
// follows a junction), and a Windows program cannot make one; a Unix `mv` renames a folder that
// Windows would keep from being renamed while the run holds it. So the moves are made by /bin/sh,
// which Wine starts as a Unix program: the test waits for the mark the command leaves once done,
// so each move happens exactly before the call it is meant for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/update_run.h"
#include "engine/win32/file_system.h"
#include "tests/contract/recorded_starts.h"
#include "tests/contract/system_calls.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/recording_status.h"
#include "tests/support/test_files.h"

namespace ktupdate::contract {
namespace {

using testing::PathExists;
using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

// The updater (its file, for its signature; empty: unsigned) and the two programs.
struct Programs {
  std::wstring updater;
  std::string oldProgram = "old main program, version 1";
  std::string newProgram = "new main program, version 2 (longer)";
};

// The Unix path of a Windows one (Wine's own export); empty outside Wine.
std::string UnixPathOf(const std::wstring& path) {
  using UnixNameFn = char*(CDECL*)(LPCWSTR);
  const auto unixName = reinterpret_cast<UnixNameFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixName == nullptr) return {};
  char* name = unixName(path.c_str());
  if (name == nullptr) return {};
  std::string result(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return result;
}

// Runs `command` (UTF-8, as Unix paths are here, with no double quote) through the Unix shell and
// waits until it has run: Wine starts a Unix program without a process handle to wait on, so the
// command leaves a mark at `mark` when it is done.
bool RunUnix(const std::string& command, const std::wstring& mark) {
  ::DeleteFileW(mark.c_str());
  const std::string line = "/bin/sh -c \"" + command + " ; : > '" + UnixPathOf(mark) + "'\"";
  std::wstring wide(line.size(), L'\0');
  wide.resize(::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                    wide.data(), static_cast<int>(wide.size())));
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(L"Z:\\bin\\sh", wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return false;
  }
  if (process.hProcess != nullptr) ::CloseHandle(process.hProcess);
  if (process.hThread != nullptr) ::CloseHandle(process.hThread);
  return testing::WaitUntil([&] { return PathExists(mark); }, std::chrono::seconds(20));
}

// Every file under `folder` (Windows path), by its path below it, with its bytes.
void Snapshot(const std::wstring& folder, const std::wstring& below,
              std::map<std::wstring, std::string>& files) {
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      Snapshot(folder + L"\\" + name, below + name + L"\\", files);
    } else {
      files[below + name] = ReadBytes(folder + L"\\" + name).value_or("(unreadable)");
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}
std::map<std::wstring, std::string> Snapshot(const std::wstring& folder) {
  std::map<std::wstring, std::string> files;
  Snapshot(folder, L"", files);
  return files;
}

// The real layer, without its pauses where the moves come from the hook rather than from time,
// and a program that is never waited for and only recorded when started.
class RealLayer final : public ForwardingFileSystem {
 public:
  RealLayer(const std::wstring& updater, bool pauses)
      : ForwardingFileSystem(disk_), disk_(updater), pauses_(pauses) {}
  void Pause(unsigned milliseconds) override {
    if (pauses_) ForwardingFileSystem::Pause(milliseconds);
  }

 private:
  Win32FileSystem disk_;
  bool pauses_;
};

// The identity (volume and index) of the file at `path`, links followed.
std::optional<std::pair<DWORD, ULONGLONG>> IdentityAt(const std::wstring& path) {
  const UniqueFile file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file || !::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return std::make_pair(info.dwVolumeSerialNumber,
                        (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
}

// One scenario: where the main file and the new file are named, what is moved, and which folder
// the files must stay whole in (the folder first named, wherever it is after the move) and which
// must stay untouched (everything the moved names lead to afterwards).
struct Scenario {
  const char* what;
  // Paths below the test's root, in Windows form.
  const wchar_t* main;
  const wchar_t* newFile;
  // The shell command that moves a link, with ROOT for the root's Unix path (quoted: it holds
  // spaces); or else a folder renamed as a Windows program renames it, from and to, another
  // folder with the other folder's files then made at its name.
  const char* move = nullptr;
  const wchar_t* renameFrom = nullptr;
  const wchar_t* renameTo = nullptr;
  // Where the program must stay whole after the move, and the folder that must stay as it was
  // (as they are named after it).
  const wchar_t* programFolder;
  const wchar_t* untouched;
  // Whether the move concerns the new file's path, whose first open is the one kept from its copy
  // to its removal; else the main path's, whose first open is the hold on its folder. A move
  // before that open only chooses what the run acts on, as the link stood when it was opened.
  bool newFilePath = false;
};

const Scenario kScenarios[] = {
    {.what = "a link of the main path pointed at another folder",
     .main = L"j\\App.exe",
     .newFile = L"download\\App.exe.temp",
     .move = "ln -sfn ROOT/other ROOT/j",
     .programFolder = L"program",
     .untouched = L"other"},
    {.what = "a link of the new file's path pointed at another folder",
     .main = L"program\\App.exe",
     .newFile = L"dj\\App.exe.temp",
     .move = "ln -sfn ROOT/other ROOT/dj",
     .programFolder = L"program",
     .untouched = L"other",
     .newFilePath = true},
    // A Unix `mv` would ignore the run's hold (Wine's server renames by path, and then acts at the
    // old path too); on Windows, as here, a folder held without sharing deletion, or with a
    // folder below it held so, is not renamed.
    {.what = "the main file's folder renamed, another folder made at its name",
     .main = L"program\\App.exe",
     .newFile = L"download\\App.exe.temp",
     .renameFrom = L"program",
     .renameTo = L"program-moved",
     .programFolder = L"program-moved",
     .untouched = L"program"},
    {.what = "a parent folder of the main path renamed, another made at its name",
     .main = L"parent\\program\\App.exe",
     .newFile = L"download\\App.exe.temp",
     .renameFrom = L"parent",
     .renameTo = L"parent-moved",
     .programFolder = L"parent-moved\\program",
     .untouched = L"parent\\program"},
};

std::string Replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

// The files of the other folder: another program at the main name, files at the updater's own
// names and at the new file's name, and a library.
void PutOtherFolder(const std::wstring& folder) {
  ::CreateDirectoryW(folder.c_str(), nullptr);
  WriteBytes(folder + L"\\App.exe", "another publisher's program");
  WriteBytes(folder + L"\\App.exe.kttempfile", "a file at the backup name");
  WriteBytes(folder + L"\\App.exe.ktnewfile", "a file at the staging name");
  WriteBytes(folder + L"\\App.exe.temp", "another file at the new file's name");
  WriteBytes(folder + L"\\system.dll", "an unsigned library");
}

// The test's root: the program's folder (its parent for the parent rows), the download folder,
// the other folder and the links to them.
struct Layout {
  Layout(const Scenario& scenario, const Programs& programs) : unixRoot(UnixPathOf(root.path())) {
    const std::wstring program = std::wstring(scenario.main).starts_with(L"parent")
                                     ? root / L"parent\\program"
                                     : root / L"program";
    ::CreateDirectoryW((root / L"parent").c_str(), nullptr);
    ::CreateDirectoryW(program.c_str(), nullptr);
    ::CreateDirectoryW((root / L"download").c_str(), nullptr);
    WriteBytes(program + L"\\App.exe", programs.oldProgram);
    WriteBytes(root / L"download\\App.exe.temp", programs.newProgram);
    PutOtherFolder(root / L"other");
    ready = !unixRoot.empty() &&
            RunUnix(Command("ln -s ROOT/program ROOT/j && ln -s ROOT/download ROOT/dj"),
                    root / L"mark");
  }
  // `command` with ROOT made the root's Unix path, quoted for the shell.
  std::string Command(const char* command) const {
    return Replaced(command, "ROOT", "'" + unixRoot + "'");
  }
  ~Layout() {
    // The links go first: a removal of the tree through them would empty their targets.
    RunUnix("find '" + unixRoot + "' -type l -delete", root / L"mark");
    ::DeleteFileW((root / L"mark").c_str());
  }
  TempFolder root;
  std::string unixRoot;
  bool ready = false;
};

void CheckOutcome(const Layout& layout, const Scenario& scenario, const Programs& programs,
                  bool moved, const RecordedStarts& program);

// One run with the move made right before call `moveAt` (none when it is not reached); the calls
// the run made.
std::vector<SystemCall> RunWithMoveAt(const Scenario& scenario, const Programs& programs,
                                      int moveAt) {
  Layout layout(scenario, programs);
  EXPECT_TRUE(layout.ready) << "the Unix shell could not make the links";
  if (!layout.ready) return {};
  const TempFolder& root = layout.root;
  RealLayer files(programs.updater, false);
  RecordedStarts program;
  testing::RecordingStatus status;
  std::vector<SystemCall> calls;
  bool moved = false;
  {
    SystemCallHook hook;
    const auto before = [&](const SystemCall& call) {
      calls.push_back(call);
      if (static_cast<int>(calls.size()) - 1 != moveAt) return;
      if (scenario.move != nullptr) {
        moved = RunUnix(layout.Command(scenario.move), root / L"mark");
        EXPECT_TRUE(moved) << "the link was not moved";
        return;
      }
      // Refused while the run holds the folder.
      moved = ::MoveFileExW((root / scenario.renameFrom).c_str(),
                            (root / scenario.renameTo).c_str(), 0) != 0;
      EXPECT_FALSE(moved) << "the folder was renamed";
      if (moved) {
        ::CreateDirectoryW((root / scenario.renameFrom).c_str(), nullptr);
        PutOtherFolder(root / scenario.untouched);
      }
    };
    hook.beforeCreate = before;
    hook.beforeRename = before;
    RunUpdate(files, program,
              L"KTUpdate.exe " + testing::Quoted(root / scenario.main) + L" " +
                  testing::Quoted(root / scenario.newFile),
              2, status);
  }
  CheckOutcome(layout, scenario, programs, moved, program);
  return calls;
}

// Nothing the moved names lead to changed (no file created, replaced, deleted or renamed there),
// a whole program stays in the folder first named, and only a program there is started.
void CheckOutcome(const Layout& layout, const Scenario& scenario, const Programs& programs,
                  bool moved, const RecordedStarts& program) {
  const TempFolder& root = layout.root;
  std::map<std::wstring, std::string> expected;
  {
    TempFolder fresh;
    PutOtherFolder(fresh / L"other");
    expected = Snapshot(fresh / L"other");
  }
  const std::wstring untouched = moved ? root / scenario.untouched : root / L"other";
  EXPECT_EQ(Snapshot(untouched), expected) << testing::Utf8(untouched);
  EXPECT_EQ(Snapshot(root / L"other"), expected) << "the other folder itself";
  // A whole program stays in the folder first named: at the main name, or else at the backup
  // name.
  const std::wstring programFolder =
      moved ? root / scenario.programFolder
            : root / (std::wstring(scenario.main).starts_with(L"parent") ? L"parent\\program"
                                                                         : L"program");
  const std::optional<std::string> main = ReadBytes(programFolder + L"\\App.exe");
  const std::optional<std::string> backup = ReadBytes(programFolder + L"\\App.exe.kttempfile");
  const std::string& oldProgram = programs.oldProgram;
  EXPECT_TRUE(main == oldProgram || main == programs.newProgram || (!main && backup == oldProgram))
      << "main: " << main.value_or("(none)") << ", backup: " << backup.value_or("(none)");
  // What is started is the program in that folder.
  for (const std::wstring& start : program.starts) {
    EXPECT_EQ(IdentityAt(start), IdentityAt(programFolder + L"\\App.exe")) << testing::Utf8(start);
  }
}

std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }

// The call that first opens what the move concerns: the hold on the main file's folder, or the
// open of the new file kept from its copy to its removal (it alone deletes).
int FirstOpenOf(const Scenario& scenario, const std::vector<SystemCall>& calls) {
  for (size_t at = 0; at < calls.size(); ++at) {
    const SystemCall& call = calls[at];
    if (call.kind != SystemCall::Kind::kCreate) continue;
    const bool folderHold = (call.flags & FILE_FLAG_BACKUP_SEMANTICS) != 0 &&
                            (call.access & GENERIC_WRITE) != 0 &&
                            LeafOf(call.path) == LeafOf(FolderOf(scenario.main));
    const bool newFileKept = (call.access & DELETE) != 0 && LeafOf(call.path) == L"App.exe.temp";
    if (scenario.newFilePath ? newFileKept : folderHold) return static_cast<int>(at);
  }
  return -1;
}

// Every scenario, a move right before each call after the first open of what it moves.
void MoveAtEveryCall(const Programs& programs) {
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.what);
    // A run without a move counts the calls; then one run per call, the move right before it.
    const std::vector<SystemCall> calls = RunWithMoveAt(scenario, programs, -1);
    const int firstOpen = FirstOpenOf(scenario, calls);
    EXPECT_GE(firstOpen, 0);
    EXPECT_GT(calls.size(), 10u);
    for (int at = firstOpen + 1; at < static_cast<int>(calls.size()); ++at) {
      SCOPED_TRACE("moved before call " + std::to_string(at));
      RunWithMoveAt(scenario, programs, at);
    }
  }
}

TEST(MovedLinks, NothingOutsideTheFolderFirstNamedChangesAtAnyCall) {
  if (UnixPathOf(L"C:\\").empty()) GTEST_SKIP() << "links are made by Wine's Unix side";
  MoveAtEveryCall(Programs{});
}

// The same with an updater signed by publisher A replacing A's program by A's next release of it,
// its version record naming the same product and program (the signed files the signature tests
// make; the contract entry requires them).
TEST(MovedLinks, NothingOutsideTheFolderFirstNamedChangesUnderASignedUpdater) {
  if (UnixPathOf(L"C:\\").empty()) GTEST_SKIP() << "links are made by Wine's Unix side";
  const std::wstring updater = testing::FixturePath(L"signed\\KTUpdate-A.exe");
  const std::optional<std::string> oldProgram =
      ReadBytes(testing::FixturePath(L"signed\\app_1_2-A.exe"));
  const std::optional<std::string> newProgram =
      ReadBytes(testing::FixturePath(L"signed\\app_2_0-A.exe"));
  ASSERT_TRUE(PathExists(updater) && oldProgram && newProgram)
      << "the signed files are made by the signing_setup entry";
  MoveAtEveryCall(
      Programs{.updater = updater, .oldProgram = *oldProgram, .newProgram = *newProgram});
}

// As an attacker would run it, without a hook: a watcher on the user's own files (the program's
// folder, where the link first pointed) points the link at the other folder the moment the backup
// appears there, while the run goes on at its own pace. Repeated, since the moment a watcher sees
// varies from run to run.
TEST(MovedLinks, AWatcherThatMovesTheLinkOnceTheBackupAppearsChangesNothingOutside) {
  if (UnixPathOf(L"C:\\").empty()) GTEST_SKIP() << "links are made by Wine's Unix side";
  const Scenario& scenario = kScenarios[0];
  const Programs programs;
  int movedDuringTheRun = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Layout layout(scenario, programs);
    ASSERT_TRUE(layout.ready) << "the Unix shell could not make the links";
    const TempFolder& root = layout.root;
    // With its pauses: the run goes at the pace a watcher races.
    RealLayer files(programs.updater, true);
    RecordedStarts program;
    testing::RecordingStatus status;
    std::atomic<bool> done = false;
    std::atomic<bool> moved = false;
    std::thread watcher([&] {
      while (!done && !PathExists(root / L"program\\App.exe.kttempfile")) ::Sleep(0);
      if (!done) moved = RunUnix(layout.Command(scenario.move), root / L"mark");
    });
    RunUpdate(files, program,
              L"KTUpdate.exe " + testing::Quoted(root / scenario.main) + L" " +
                  testing::Quoted(root / scenario.newFile),
              2, status);
    const bool movedBeforeTheEnd = moved;
    done = true;
    watcher.join();
    if (movedBeforeTheEnd) ++movedDuringTheRun;
    CheckOutcome(layout, scenario, programs, moved, program);
  }
  // The race is real: the link moved while the run still went on in most attempts.
  std::printf("moved during the run: %d of 20\n", movedDuringTheRun);
  EXPECT_GT(movedDuringTheRun, 0);
}

}  // namespace
}  // namespace ktupdate::contract
