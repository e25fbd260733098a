// The updaters' turn: every spelling of one main file takes one turn, no process that is not
// elevated can take it first, and it is waited for only while another updater holds it.
#include "engine/win32/updater_turn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "tests/support/each_row.h"
#include "tests/support/test_files.h"
#include "tests/support/token_rights.h"

namespace ktupdate {
namespace {

using testing::TempFolder;
using testing::Utf8;

std::wstring ShortForm(const std::wstring& path) {
  std::wstring shortForm(32768, L'\0');
  shortForm.resize(::GetShortPathNameW(path.c_str(), shortForm.data(), 32768));
  return shortForm;
}

std::wstring InCase(std::wstring text, bool upper) {
  if (upper) {
    ::CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  } else {
    ::CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  }
  return text;
}

// A folder that is also reached by a UNC path (`unc`: "\\localhost\SHARE"), or with `unc` empty
// where none can be had. Under Wine, which maps \\SERVER\SHARE to the prefix's
// dosdevices\unc\SERVER\SHARE, a folder there is a share of its own; on Windows, the test folder
// through the administrative share of its drive (C$), where the machine serves it.
struct SharedFolder {
  SharedFolder() : folder(Parent()) {
    if (testing::RunsUnderWine()) {
      unc = L"\\\\localhost\\" + folder.path().substr(folder.path().find_last_of(L'\\') + 1);
    } else if (folder.path().size() > 3 && folder.path()[1] == L':') {
      unc = L"\\\\localhost\\" + folder.path().substr(0, 1) + L"$" + folder.path().substr(2);
    }
    if (!unc.empty() && ::GetFileAttributesW(unc.c_str()) == INVALID_FILE_ATTRIBUTES) unc.clear();
  }
  static std::wstring Parent() {
    wchar_t prefix[MAX_PATH];
    const DWORD length = ::GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH);
    if (!testing::RunsUnderWine() || length == 0 || length >= MAX_PATH || prefix[0] != L'/') {
      wchar_t temp[MAX_PATH + 1];
      return std::wstring(temp, ::GetTempPathW(MAX_PATH + 1, temp));
    }
    std::wstring parent = L"Z:" + std::wstring(prefix, length) + L"/dosdevices/unc/localhost";
    std::replace(parent.begin(), parent.end(), L'/', L'\\');
    ::CreateDirectoryW(parent.substr(0, parent.size() - 10).c_str(), nullptr);
    ::CreateDirectoryW(parent.c_str(), nullptr);
    return parent;
  }

  TempFolder folder;
  std::wstring unc;
};

// The spellings of `path` (a file that is there, or not yet there in a folder that is) through
// its local path: case, the long-path prefix, forward slashes and the 8.3 short form.
std::vector<std::wstring> LocalSpellings(const std::wstring& path, bool there) {
  const size_t name = path.find_last_of(L'\\') + 1;
  // The short form of the folder, and of the file where it is there.
  const std::wstring shortForm =
      there ? ShortForm(path) : ShortForm(path.substr(0, name)) + InCase(path.substr(name), true);
  EXPECT_NE(InCase(shortForm, true), InCase(path, true)) << "no short names here";
  std::wstring slashed = path;
  std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
  return {InCase(path, true), InCase(path, false),   L"\\\\?\\" + path, slashed,
          shortForm,          L"\\\\?\\" + shortForm};
}

// The spellings of the file `name` in a shared folder reached as `unc` ("\\localhost\SHARE")
// and by its local path `local`.
std::vector<std::wstring> UncSpellings(const std::wstring& local, const std::wstring& unc,
                                       const std::wstring& name) {
  const std::wstring longForm = L"\\\\?\\UNC\\" + unc.substr(2) + L"\\" + name;
  return {local + L"\\" + name, unc + L"\\" + name, InCase(unc + L"\\" + name, true), longForm,
          InCase(longForm, false)};
}

// Every spelling of a main file, there or not yet there, meets at one key; another file, there or
// not, has another. A key made from the text of the path would differ for the short form, and
// one that kept the long-path prefix of a UNC path for "\\?\UNC\".
TEST(UpdaterTurn, EverySpellingOfOneMainFileTakesOneTurn) {
  TempFolder local;
  SharedFolder shared;
  // Under Wine the share is made in the prefix: without it the UNC spellings would go untested.
  ASSERT_TRUE(!shared.unc.empty() || !testing::RunsUnderWine()) << Utf8(shared.folder.path());
  struct Place {
    const char* what;
    std::wstring folder;
    std::wstring unc;  // empty: its local spellings
  };
  const Place places[] = {
      {.what = "local spellings", .folder = local / L"Main Program Folder", .unc = L""},
      {.what = "UNC spellings",
       .folder = shared.folder / L"Main Program Folder",
       .unc = shared.unc.empty() ? L"" : shared.unc + L"\\Main Program Folder"},
  };
  testing::ForEachRow(places, [&](const Place& place) {
    if (place.folder.starts_with(shared.folder.path()) && shared.unc.empty()) return;
    ASSERT_TRUE(::CreateDirectoryW(place.folder.c_str(), nullptr));
    testing::WriteBytes(place.folder + L"\\主程序 Main Program.exe", "the main program");
    testing::WriteBytes(place.folder + L"\\Other Program.exe", "another program");
    for (const std::wstring name : {L"主程序 Main Program.exe", L"Not There Yet.exe"}) {
      const bool there = name != L"Not There Yet.exe";
      SCOPED_TRACE(there ? "a main file that is there" : "a main file not there yet");
      const std::wstring path = place.folder + L"\\" + name;
      const std::wstring key = TurnKeyFor(path);
      if (key.empty()) {
        ADD_FAILURE() << "no key for " << Utf8(path);
        continue;
      }
      for (const std::wstring& spelling : place.unc.empty()
                                              ? LocalSpellings(path, there)
                                              : UncSpellings(place.folder, place.unc, name)) {
        EXPECT_EQ(TurnKeyFor(spelling), key) << Utf8(spelling);
      }
      EXPECT_NE(TurnKeyFor(place.folder + L"\\Other Program.exe"), key);
      EXPECT_NE(TurnKeyFor(place.folder + L"\\Not There Either.exe"), key);
    }
  });
}

// Ends a wait of the calling thread that would otherwise never end: a quit request after a
// generous bound, which the wait takes and reports.
class Watchdog {
 public:
  explicit Watchdog(UINT bound = 15000)
      : timer_(::SetTimer(nullptr, 0, bound, [](HWND, UINT, UINT_PTR timer, DWORD) {
          ::KillTimer(nullptr, timer);
          ::PostQuitMessage(0);
        })) {}
  ~Watchdog() {
    ::KillTimer(nullptr, timer_);
    MSG message;
    ::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  UINT_PTR timer_;
};

// An event of the test, set by hand.
struct Event {
  UniqueKernelHandle handle{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  void Set() const { ::SetEvent(handle.get()); }
  bool Wait(DWORD bound = 20000) const {
    return ::WaitForSingleObject(handle.get(), bound) == WAIT_OBJECT_0;
  }
};

// Who holds the turn's mutex, on a thread of its own, while the test's updater asks for the turn.
enum class Holder {
  kNobody,
  kAnotherUpdater,              // another updater's turn, ended while this one waits
  kAnotherUpdaterUntilAQuit,    // another updater's turn, while a quit request arrives
  kAnUpdaterThatEnded,          // one that ended without giving it back, before this one came
  kAnUpdaterThatEndsMeanwhile,  // one that ends without giving it back while this one waits
  kAProcessNotElevated,  // the session's name of the turn, made first by a process that is not
                         // elevated (here: a mutex owned by the user, as that process makes one)
};

struct TurnCase {
  const char* what;
  Holder holder;
  Turn turn;
};

// How long another updater keeps its turn at most when nothing asks it to end: the wait's own
// timers ask it far sooner, so a wait that handles no messages is seen at this bound.
constexpr DWORD kHolderBound = 5000;

// The turn is waited for only while another updater holds it; one its updater left is taken at
// once, and one that an ordinary process of the session took first is not waited for: where the
// system has private namespaces that process could not make it at all, and without them (Wine)
// it is found owned by that process's user and the run goes on without a turn. The wait handles
// the thread's messages (its timers run, a quit request ends it), and every turn taken is given
// back whole, so that the next updater takes it at once.
TEST(UpdaterTurn, IsWaitedForOnlyWhileAnotherUpdaterHoldsIt) {
  const TurnCase cases[] = {
      {.what = "nobody holds it", .holder = Holder::kNobody, .turn = Turn::kTaken},
      {.what = "another updater holds it",
       .holder = Holder::kAnotherUpdater,
       .turn = Turn::kTakenAfterAnother},
      {.what = "another updater holds it when a quit request arrives",
       .holder = Holder::kAnotherUpdaterUntilAQuit,
       .turn = Turn::kQuit},
      {.what = "an updater ended holding it",
       .holder = Holder::kAnUpdaterThatEnded,
       .turn = Turn::kTaken},
      // The mutex is abandoned only while a handle of this updater keeps it: it is taken, and
      // owned once.
      {.what = "an updater ends holding it while this one waits",
       .holder = Holder::kAnUpdaterThatEndsMeanwhile,
       .turn = Turn::kTakenAfterAnother},
      {.what = "a process that is not elevated took it first",
       .holder = Holder::kAProcessNotElevated,
       .turn = Turn::kTaken},
  };
  testing::ForEachRow(cases, [](const TurnCase& c) {
    TempFolder folder;
    const std::wstring mainPath = folder / L"Main.exe";
    testing::WriteBytes(mainPath, "the main program");
    static Event* endRequested = nullptr;
    Event taken;
    Event end;
    endRequested = &end;
    bool askedToEnd = false;
    std::thread holder([&] {
      if (c.holder == Holder::kAProcessNotElevated) {
        HANDLE raw = nullptr;
        ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw);
        const UniqueKernelHandle token(raw);
        const auto user = testing::ReadTokenInformation(token.get(), TokenUser);
        SECURITY_DESCRIPTOR descriptor;
        ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        ::SetSecurityDescriptorOwner(
            &descriptor, reinterpret_cast<const TOKEN_USER*>(user.get())->User.Sid, FALSE);
        ::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
        SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
        const UniqueKernelHandle squatted(::CreateMutexW(
            &attributes, TRUE, (L"Local\\KTUpdate-turn-" + TurnKeyFor(mainPath)).c_str()));
        taken.Set();
        if (squatted) end.Wait();
        return;
      }
      UpdaterTurn other;
      if (c.holder != Holder::kNobody) other.Take(L"\\\\?\\" + mainPath);
      taken.Set();
      if (c.holder == Holder::kAnotherUpdater || c.holder == Holder::kAnotherUpdaterUntilAQuit ||
          c.holder == Holder::kAnUpdaterThatEndsMeanwhile) {
        askedToEnd = end.Wait(kHolderBound);
        if (c.holder != Holder::kAnUpdaterThatEndsMeanwhile) other.End();
      }
      // Otherwise the thread ends holding the turn: the mutex is abandoned.
    });
    if (!taken.Wait()) {
      ADD_FAILURE() << "the holder never took the turn";
      end.Set();
      holder.join();
      return;
    }
    if (c.holder == Holder::kAnUpdaterThatEnded) holder.join();

    // A moment into this one's wait (which runs the timer), the other updater ends its turn, or
    // a quit request arrives.
    const TIMERPROC ending = [](HWND, UINT, UINT_PTR timer, DWORD) {
      ::KillTimer(nullptr, timer);
      endRequested->Set();
    };
    const TIMERPROC quitting = [](HWND, UINT, UINT_PTR timer, DWORD) {
      ::KillTimer(nullptr, timer);
      ::PostQuitMessage(0);
    };
    const UINT_PTR timer = ::SetTimer(
        nullptr, 0, 300, c.holder == Holder::kAnotherUpdaterUntilAQuit ? quitting : ending);
    // An updater that comes while this one holds the turn waits for it, keeping the turn's mutex
    // alive, and takes it once this one and the holder have given it back: a mutex owned twice
    // and released once stays owned, and that wait ends only at its bound, with a quit request.
    Turn later = Turn::kQuit;
    std::thread laterUpdater;
    {
      const Watchdog watchdog;
      UpdaterTurn turn;
      EXPECT_EQ(turn.Take(InCase(mainPath, true)), c.turn);
      if (c.turn == Turn::kQuit) {
        MSG message;
        EXPECT_TRUE(::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE))
            << "the quit request was not posted again for the message loop";
      }
      laterUpdater = std::thread([&] {
        const Watchdog laterWatchdog(kHolderBound);
        UpdaterTurn other;
        later = other.Take(mainPath);
        other.End();
      });
      ::Sleep(500);  // a generous moment for it to open the mutex and start its wait
      turn.End();
    }
    ::KillTimer(nullptr, timer);
    if (c.holder == Holder::kAnotherUpdater || c.holder == Holder::kAnUpdaterThatEndsMeanwhile) {
      EXPECT_TRUE(askedToEnd) << "the other updater ended its turn only at its bound: the wait "
                                 "ran no timer, so it handled no messages";
    }
    end.Set();
    if (holder.joinable()) holder.join();
    laterUpdater.join();
    EXPECT_TRUE(later != Turn::kQuit)
        << "a later updater waited to its bound: a turn of this row was not given back whole";
  });
}

}  // namespace
}  // namespace ktupdate
