#include "tests/contract/win32_world.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <chrono>
#include <cwchar>
#include <functional>
#include <utility>

namespace ktupdate::contract {

using namespace std::chrono_literals;

Win32World::FailingFlushes::FailingFlushes(const std::wstring& folder, Flush which)
    : hook_(std::make_unique<SystemCallHook>()) {
  hook_->failWith = [folderName = LeafOf(folder), which](const SystemCall& call) -> DWORD {
    if (call.kind != SystemCall::Kind::kFlush) return ERROR_SUCCESS;
    const bool ofFolder = LeafOf(call.path) == folderName;
    return ofFolder == (which == Flush::kFolder) ? ERROR_IO_DEVICE : ERROR_SUCCESS;
  };
}

void Win32World::Put(const std::wstring& name, const std::string& contents, bool readOnly) {
  testing::WriteBytes(Path(name), contents);
  if (readOnly) testing::MakeReadOnly(Path(name));
}

void Win32World::PutProgram(const std::wstring& name) {
  ASSERT_TRUE(
      ::CopyFileW(testing::FixturePath(L"hold_file.exe").c_str(), Path(name).c_str(), TRUE));
}

void Win32World::Link(const std::wstring& existing, const std::wstring& name) {
  ASSERT_TRUE(::CreateHardLinkW(Path(name).c_str(), Path(existing).c_str(), nullptr));
}

void Win32World::MakeFolder(const std::wstring& name) {
  ASSERT_TRUE(::CreateDirectoryW(Path(name).c_str(), nullptr));
}

std::optional<std::string> Win32World::Contents(const std::wstring& name) const {
  const DWORD attributes = ::GetFileAttributesW(Path(name).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  return testing::ReadBytes(Path(name));
}

bool Win32World::Stands(const std::wstring& name) const { return testing::PathExists(Path(name)); }

bool Win32World::IsReadOnly(const std::wstring& name) const {
  return testing::IsReadOnly(Path(name));
}

namespace {

// Calls `found` with each process whose image is the file at `path` or, with `within`, any file
// under the folder `path`, opened for termination.
void ForEachProgramFrom(const std::wstring& path, bool within,
                        const std::function<void(HANDLE)>& found) {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  const UniqueKernelHandle owned(snapshot);
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    const UniqueKernelHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                      entry.th32ProcessID));
    if (!process) continue;
    wchar_t image[2048];
    DWORD size = 2048;
    if (!::QueryFullProcessImageNameW(process.get(), 0, image, &size)) continue;
    const bool from = within
                          ? size > path.size() && ::_wcsnicmp(image, path.c_str(), path.size()) == 0
                          : ::_wcsicmp(image, path.c_str()) == 0;
    if (from) found(process.get());
  }
}

std::wstring ShareLetters(Sharing sharing) {
  std::wstring letters;
  if (sharing.read) letters += L'r';
  if (sharing.write) letters += L'w';
  if (sharing.del) letters += L'd';
  return letters.empty() ? L"-" : letters;
}

const wchar_t* AccessWord(Access access) {
  switch (access) {
    case Access::kAttributes:
      return L"attributes";
    case Access::kRead:
    case Access::kRunningImage:
      return L"read";
    case Access::kWrite:
      return L"write";
    case Access::kDelete:
    case Access::kReadAndDelete:
      return L"delete";
  }
  return L"read";
}

// Runs the try_step fixture and returns whether its step succeeded.
bool TryStep(const std::wstring& arguments) {
  testing::ChildProcess step =
      testing::StartProcess(testing::FixturePath(L"try_step.exe"), arguments);
  const std::optional<DWORD> error = step.WaitForExit(20s);
  EXPECT_TRUE(error.has_value()) << "the try_step fixture did not end";
  return error == 0u;
}

// Starts hold_file on `path` and returns once it holds the file.
testing::ChildProcess StartHolding(const std::wstring& path, const std::wstring& share, int holdMs,
                                   const std::wstring& access) {
  const testing::ReadySignal ready;
  testing::ChildProcess holder =
      testing::StartProcess(testing::FixturePath(L"hold_file.exe"),
                            testing::Quoted(path) + L" " + share + L" " + std::to_wstring(holdMs) +
                                L" " + ready.name() + L" " + access);
  EXPECT_TRUE(ready.WaitFor(holder, 20s)) << "the hold_file fixture did not take the file";
  return holder;
}

}  // namespace

bool Win32World::ProgramRuns(const std::wstring& name) {
  bool runs = false;
  ForEachProgramFrom(Path(name), false, [&](HANDLE) { runs = true; });
  return runs;
}

void Win32World::EndPrograms() {
  ForEachProgramFrom(folder_.path() + L"\\", true, [](HANDLE process) {
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 10000);
  });
}

Win32World::Holder Win32World::Open(const std::wstring& name, Access access, Sharing sharing,
                                    Lasting lasting) {
  const int holdMs = lasting == Lasting::kAMoment ? 500 : -1;
  if (access != Access::kRunningImage) {
    return Holder(StartHolding(Path(name), ShareLetters(sharing), holdMs, AccessWord(access)));
  }
  // The program at the name runs (a copy of hold_file holding nothing): the system holds its
  // image for as long as it runs.
  const testing::ReadySignal ready;
  testing::ChildProcess program =
      testing::StartProcess(Path(name), L"- - " + std::to_wstring(holdMs) + L" " + ready.name());
  EXPECT_TRUE(ready.WaitFor(program, 20s)) << "the program did not start";
  return Holder(std::move(program));
}

Win32World::Holder Win32World::OpenDeleting(const std::wstring& name) {
  return Holder(StartHolding(Path(name), L"rwd", -1, L"deleting"));
}

bool Win32World::OtherDeletes(const std::wstring& name) {
  return TryStep(L"delete " + testing::Quoted(Path(name)));
}

bool Win32World::OtherRenames(const std::wstring& from, const std::wstring& to) {
  return TryStep(L"rename " + testing::Quoted(Path(from)) + L" " + testing::Quoted(Path(to)));
}

bool Win32World::OtherWrites(const std::wstring& name) {
  return TryStep(L"write " + testing::Quoted(Path(name)));
}

bool Win32World::OtherCreates(const std::wstring& name) {
  const UniqueFile file(::CreateFileW(Path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  DWORD written = 0;
  return ::WriteFile(file.get(), "another process's file", 22, &written, nullptr) != 0;
}

}  // namespace ktupdate::contract
