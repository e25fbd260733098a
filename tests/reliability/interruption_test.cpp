// The real KTUpdate.exe ended hard (TerminateProcess, as a crash or a power cut ends it) at points
// spread over the replacement of a main program large enough for its copies to take a while.
// After every kill a whole program stands where the next run looks for it, and a second run with
// the same arguments finishes the update.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "tests/support/installation.h"

namespace ktupdate::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CreateToolhelp32Snapshot handles: empty is INVALID_HANDLE_VALUE, closed with CloseHandle.
using UniqueSnapshot = UniqueHandle<FileHandleTraits>;

constexpr int kTimedKills = 32;

// What one path holds, compared byte for byte with both versions of the program.
std::string ContentAt(const std::wstring& path, const std::string& oldProgram,
                      const std::string& newProgram) {
  if (!PathExists(path)) return "-";
  if (HoldsExactly(path, oldProgram)) return "old";
  if (HoldsExactly(path, newProgram)) return "new";
  return "part";
}

struct DiskAfterKill {
  std::string main, backup, staging, newFile;

  // The program survives when a whole copy of it stands where the next run looks for it.
  bool ProgramThere() const { return main == "old" || main == "new" || backup == "old"; }
  std::string Describe() const {
    return "main=" + main + " backup=" + backup + " staging=" + staging + " new=" + newFile;
  }
};

// True when some thread of the process has been suspended (a suspend count above zero).
bool HasSuspendedThread(DWORD processId) {
  UniqueSnapshot threads(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = threads && ::Thread32First(threads.get(), &entry); more;
       more = ::Thread32Next(threads.get(), &entry)) {
    if (entry.th32OwnerProcessID != processId) continue;
    UniqueKernelHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    if (!thread) continue;
    // SuspendThread answers the count it found; the ResumeThread puts it back.
    const DWORD previous = ::SuspendThread(thread.get());
    if (previous != static_cast<DWORD>(-1)) ::ResumeThread(thread.get());
    if (previous != static_cast<DWORD>(-1) && previous > 0) return true;
  }
  return false;
}

struct Leftovers {
  int neverResumed = 0;
  int stillRunning = 0;
};

// The main program the killed updater started normally records its start and ends within
// moments. A kill between the creation of its process and the resumption of its first thread
// (CreateProcessW creates it suspended, then resumes it) leaves it created but never run, holding
// its image and so the main file: the next run would wait for it for ever. Such leftovers are
// counted and ended, as a user would end them in the task manager.
Leftovers EndLeftoverMainPrograms(const std::wstring& mainPath) {
  Leftovers leftovers;
  WaitUntil([&] { return ProcessesRunning(mainPath).empty(); }, 10s);
  for (const UniqueKernelHandle& process : ProcessesRunning(mainPath)) {
    if (HasSuspendedThread(::GetProcessId(process.get()))) {
      ++leftovers.neverResumed;
    } else {
      ++leftovers.stillRunning;
    }
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), 10000);
  }
  return leftovers;
}

// Blocks until `path` holds at least `size` bytes (a copy under way), or 30 s have passed.
void WaitUntilGrown(const std::wstring& path, unsigned long long size) {
  WaitUntil(
      [&] {
        WIN32_FILE_ATTRIBUTE_DATA data;
        return ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
               ((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) >=
                   size;
      },
      30s);
}

struct Figures {
  int tried = 0;
  int killedWhileRunning = 0;
  int programsLost = 0;
  int neverResumedMainPrograms = 0;
  int slowMainPrograms = 0;
  std::map<std::string, int> statesSeen;
};

class InterruptionTest : public ::testing::Test {
 protected:
  // Starts the updater on a fresh installation, lets `killMoment` pick the moment of the kill,
  // kills it, checks that the program survived, then runs it again to the end.
  void KillAndRecover(
      const std::string& when,
      const std::function<void(const Installation&, Clock::time_point)>& killMoment) {
    SCOPED_TRACE("killed " + when);
    Installation app({.main = oldProgram_, .newFile = newProgram_});
    ++figures_.tried;
    {
      const auto start = Clock::now();
      UpdaterUnderTest updater(app.Arguments());
      killMoment(app, start);
      if (updater.Kill()) ++figures_.killedWhileRunning;
    }

    const DiskAfterKill disk{ContentAt(app.mainPath, oldProgram_, newProgram_),
                             ContentAt(app.backupPath, oldProgram_, newProgram_),
                             ContentAt(app.stagingPath, oldProgram_, newProgram_),
                             ContentAt(app.newPath, oldProgram_, newProgram_)};
    ++figures_.statesSeen[disk.Describe()];
    if (!disk.ProgramThere()) {
      ++figures_.programsLost;
      ADD_FAILURE() << "no whole program on disk after the kill: " << disk.Describe();
    }
    const Leftovers leftovers = EndLeftoverMainPrograms(app.mainPath);
    figures_.neverResumedMainPrograms += leftovers.neverResumed;
    figures_.slowMainPrograms += leftovers.stillRunning;

    // A kill after the new file had been removed leaves the second run nothing to do but to
    // report that the file is missing.
    const bool newFileLeft = PathExists(app.newPath);
    const RunEnd second = RunToTheEnd(app.Arguments());
    EXPECT_EQ(second.exitCode, 0u) << second.timeline;
    if (newFileLeft) {
      EXPECT_TRUE(second.endedByItself) << second.timeline;
    } else {
      EXPECT_EQ(second.last.status, L"文件不存在") << second.timeline;
    }
    EXPECT_TRUE(HoldsExactly(app.mainPath, newProgram_)) << "after the second run";
    EXPECT_FALSE(PathExists(app.backupPath));
    EXPECT_FALSE(PathExists(app.stagingPath));
    EXPECT_FALSE(PathExists(app.newPath));
  }

  const std::string oldProgram_ = ProgramOfSize(48 * kMiB, 1);
  const std::string newProgram_ = ProgramOfSize(48 * kMiB + 4096, 2);
  Figures figures_;
};

TEST_F(InterruptionTest, AKillAnywhereLeavesTheProgramWholeAndASecondRunFinishes) {
  // One run left alone, to learn how long a whole run takes on this machine.
  Clock::duration wholeRun;
  {
    Installation app({.main = oldProgram_, .newFile = newProgram_});
    const auto start = Clock::now();
    UpdaterUnderTest updater(app.Arguments());
    ASSERT_EQ(updater.WaitForExit(120s), 0u) << updater.Timeline();
    wholeRun = Clock::now() - start;
    ASSERT_TRUE(HoldsExactly(app.mainPath, newProgram_)) << "a run left alone did not update";
  }

  // Kills at times after the start, spread evenly over a whole run.
  for (int point = 0; point < kTimedKills; ++point) {
    const auto killAt = wholeRun * (2 * point + 1) / (2 * kTimedKills);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(killAt).count();
    KillAndRecover(std::to_string(ms) + " ms after the start",
                   [&](const Installation&, Clock::time_point start) {
                     std::this_thread::sleep_until(start + killAt);
                   });
  }
  // The copies take a small part of a run; kills in the middle of each make sure they are hit.
  for (const bool backup : {true, false}) {
    for (const int quarter : {1, 2, 3}) {
      KillAndRecover(std::string("with the ") + (backup ? "backup" : "staging copy") + " " +
                         std::to_string(quarter * 25) + "% written",
                     [&](const Installation& app, Clock::time_point) {
                       const size_t full = backup ? oldProgram_.size() : newProgram_.size();
                       WaitUntilGrown(backup ? app.backupPath : app.stagingPath,
                                      full * quarter / 4);
                     });
    }
  }

  const auto wholeMs = std::chrono::duration_cast<std::chrono::milliseconds>(wholeRun).count();
  std::printf(
      "[ figures  ] whole run %lld ms; kill points %d (%d timed, %d inside the copies), %d while "
      "the updater ran; programs lost %d; main programs left never resumed %d (still running "
      "after 10 s: %d)\n",
      static_cast<long long>(wholeMs), figures_.tried, kTimedKills, figures_.tried - kTimedKills,
      figures_.killedWhileRunning, figures_.programsLost, figures_.neverResumedMainPrograms,
      figures_.slowMainPrograms);
  for (const auto& [state, count] : figures_.statesSeen) {
    std::printf("[ figures  ]   %2d x after the kill: %s\n", count, state.c_str());
  }
  RecordProperty("whole_run_ms", static_cast<int>(wholeMs));
  RecordProperty("kill_points", figures_.tried);
  RecordProperty("killed_while_running", figures_.killedWhileRunning);
  RecordProperty("programs_lost", figures_.programsLost);
  RecordProperty("main_programs_never_resumed", figures_.neverResumedMainPrograms);
  EXPECT_EQ(figures_.programsLost, 0);
}

}  // namespace
}  // namespace ktupdate::testing
