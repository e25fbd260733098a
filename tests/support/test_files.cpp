#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ktupdate::testing {

namespace {

std::wstring TempPath() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
  return std::wstring(temp, length);
}

}  // namespace

TempFolder::TempFolder() : TempFolder(TempPath()) {}

TempFolder::TempFolder(const std::wstring& parent) {
  const std::wstring base = !parent.empty() && parent.back() == L'\\' ? parent : parent + L"\\";
  static unsigned counter = 0;
  for (;;) {
    path_ = base + L"KT升级 测试 " + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter);
    if (::CreateDirectoryW(path_.c_str(), nullptr)) return;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) continue;
    // Every test needs its folder: without one it fails here, at once and with the reason, rather
    // than later and slowly (waiting for files that can never appear).
    std::string reason =
        "cannot create the test folder " + Utf8(path_) + ", error " + std::to_string(error);
    if ((error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) && RunsUnderWine()) {
      reason +=
          ": Wine names a Chinese folder through the Unix locale, which has no UTF-8 here "
          "(LANG unset, C or POSIX); tools/wine-run runs Wine with C.UTF-8";
    }
    throw std::runtime_error(reason);
  }
}

namespace {

// The attributes a program may set on a file (FileBasicInfo refuses the others).
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool SetAttributes(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO basic = {};  // times of 0: unchanged
  basic.FileAttributes = (attributes & kSettableAttributes) ? (attributes & kSettableAttributes)
                                                            : FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic)) != 0;
}

// Removes the name `path` itself (`attributes` are its own, as the folder's listing gives them):
// a symbolic link or a junction goes as a link, and what it points to is never opened. A
// read-only mark is cleared for the delete only: a file that keeps other names (hard links)
// keeps its mark.
void RemoveName(const std::wstring& path, DWORD attributes) {
  const auto open = [&] {
    return UniqueFile(::CreateFileW(
        path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  };
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  UniqueFile name = open();
  // Wine refuses an ordinary Unix user the right to write the attributes of a read-only file,
  // which Windows grants; there no link can be made, and the mark is cleared by name first.
  if (!name && readOnly && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    name = open();
  }
  if (!name) return;
  BY_HANDLE_FILE_INFORMATION info = {};
  ::GetFileInformationByHandle(name.get(), &info);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
    SetAttributes(name.get(), info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
  }
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  ::SetFileInformationByHandle(name.get(), FileDispositionInfo, &disposition, sizeof(disposition));
  if (readOnly && info.nNumberOfLinks > 1) SetAttributes(name.get(), attributes);
}

void RemoveTree(const std::wstring& folder, DWORD attributes) {
  WIN32_FIND_DATAW found;
  UniqueFind search(::FindFirstFileW((folder + L"\\*").c_str(), &found));
  if (search) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      // A junction or a link to a folder is a name to remove, not a folder to empty.
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        RemoveTree(path, found.dwFileAttributes);
      } else {
        RemoveName(path, found.dwFileAttributes);
      }
    } while (::FindNextFileW(search.get(), &found));
  }
  search.reset();
  RemoveName(folder, attributes);
}

}  // namespace

TempFolder::~TempFolder() {
  if (!path_.empty()) RemoveTree(path_, ::GetFileAttributesW(path_.c_str()));
}

void WriteBytes(const std::wstring& path, const std::string& bytes) {
  UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    throw std::runtime_error("cannot create the test file " + Utf8(path) + ", error " +
                             std::to_string(::GetLastError()));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 24));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr)) {
      throw std::runtime_error("cannot write the test file " + Utf8(path) + ", error " +
                               std::to_string(::GetLastError()));
    }
    done += written;
  }
}

bool PathExists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::uint64_t> FileIndexOf(const std::wstring& path) {
  const UniqueFile file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!file || !::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  // The volume's serial number is the same for every file of the folder a test uses.
  return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

void MakeReadOnly(const std::wstring& path) {
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
}

bool IsReadOnly(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool RunsUnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool IsLink(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool MakeFileLink(const std::wstring& link, const std::wstring& target) {
  constexpr DWORD kAllowUnprivilegedCreate = 0x2;
  return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), kAllowUnprivilegedCreate) &&
         IsLink(link);
}

bool MakeJunction(const std::wstring& link, const std::wstring& targetFolder) {
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  ChildProcess mklink = StartProcess(std::wstring(system, length) + L"\\cmd.exe",
                                     L"/c mklink /J " + Quoted(link) + L" " + Quoted(targetFolder));
  mklink.WaitForExit(std::chrono::seconds(20));
  return IsLink(link);
}

bool ReadOnlyRefusesWriting() {
  static const bool refused = [] {
    const TempFolder folder;
    const std::wstring probe = folder / L"read-only probe";
    WriteBytes(probe, "probe");
    MakeReadOnly(probe);
    return !UniqueFile(::CreateFileW(probe.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  }();
  return refused;
}

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring self(path, length);
  return self.substr(0, self.find_last_of(L'\\'));
}

std::wstring FixturePath(const std::wstring& exeName) { return ProgramFolder() + L"\\" + exeName; }

void ChildProcess::Kill() {
  if (!process_) return;
  if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), 10000);
  }
  process_.reset();
}

std::optional<DWORD> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process_.get(), &code);
  return code;
}

ChildProcess StartProcess(const std::wstring& exe, const std::wstring& arguments,
                          std::optional<WORD> showCommand) {
  std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  if (showCommand) {
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = *showCommand;
  }
  PROCESS_INFORMATION started = {};
  // Under Wine a new process now and then dies in its loader before it has started (the
  // server then reports ERROR_INTERNAL_ERROR, never seen from Windows' own CreateProcessW):
  // a test that starts hundreds of processes would fail on the machine, not on the code.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    if (::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                         nullptr, &startup, &started)) {
      break;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == kAttempts) {
      throw std::runtime_error("cannot start " + Utf8(exe) + ", error " + std::to_string(error));
    }
  }
  UniqueKernelHandle thread(started.hThread);
  return ChildProcess(UniqueKernelHandle(started.hProcess));
}

ReadySignal::ReadySignal() {
  static unsigned count = 0;
  name_ = L"Local\\KTUpdateTestReady-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
          std::to_wstring(++count);
  event_ = UniqueKernelHandle(::CreateEventW(nullptr, TRUE, FALSE, name_.c_str()));
  if (!event_) throw std::runtime_error("cannot make the event " + Utf8(name_));
}

bool ReadySignal::WaitFor(const ChildProcess& fixture, std::chrono::milliseconds timeout) const {
  const HANDLE both[] = {event_.get(), fixture.handle()};
  const DWORD count = fixture ? 2 : 1;
  return ::WaitForMultipleObjects(count, both, FALSE, static_cast<DWORD>(timeout.count())) ==
         WAIT_OBJECT_0;
}

ChildProcess HoldFile(const std::wstring& path, const std::wstring& share, int holdMs,
                      const std::wstring& access) {
  const ReadySignal ready;
  ChildProcess holder =
      StartProcess(FixturePath(L"hold_file.exe"), L"\"" + path + L"\" " + share + L" " +
                                                      std::to_wstring(holdMs) + L" " +
                                                      ready.name() + L" " + access);
  if (!ready.WaitFor(holder, std::chrono::seconds(20))) {
    throw std::runtime_error("the hold_file fixture did not take " + Utf8(path));
  }
  return holder;
}

ListeningPipe::ListeningPipe(const std::wstring& name)
    : pipe_(::CreateNamedPipeW((L"\\\\.\\pipe\\" + name).c_str(),
                               PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr)),
      connected_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!pipe_) return;
  overlapped_.hEvent = connected_.get();
  connectedAtOnce_ = ::ConnectNamedPipe(pipe_.get(), &overlapped_) == 0 &&
                     ::GetLastError() == ERROR_PIPE_CONNECTED;
}

ListeningPipe::~ListeningPipe() {
  if (!pipe_) return;
  // The pending wait writes into `overlapped_`: it is finished before the object goes.
  ::CancelIo(pipe_.get());
  DWORD transferred = 0;
  ::GetOverlappedResult(pipe_.get(), &overlapped_, &transferred, TRUE);
}

bool ListeningPipe::SawClient() const {
  return connectedAtOnce_ || ::WaitForSingleObject(connected_.get(), 0) == WAIT_OBJECT_0;
}

SECURITY_IMPERSONATION_LEVEL ListeningPipe::ClientGrants() const {
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  if (!SawClient() || !::ImpersonateNamedPipeClient(pipe_.get())) return level;
  HANDLE raw = nullptr;
  if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
    const UniqueKernelHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenImpersonationLevel, &level, sizeof(level), &size);
  }
  ::RevertToSelf();
  return level;
}

std::string RecordingMainProgram(int version, const std::wstring& fixture) {
  std::string bytes = ReadBytes(FixturePath(fixture)).value_or("");
  if (version == 2) bytes += "version 2";
  return bytes;
}

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

namespace {

std::vector<std::wstring> RecordedLines(const std::wstring& record) {
  std::vector<std::wstring> lines;
  const std::optional<std::string> bytes = ReadBytes(record);
  if (!bytes) return lines;
  std::wstring text(bytes->size() / sizeof(wchar_t), L'\0');
  memcpy(text.data(), bytes->data(), text.size() * sizeof(wchar_t));
  size_t begin = 0;
  for (size_t end; (end = text.find(L'\n', begin)) != std::wstring::npos; begin = end + 1) {
    lines.push_back(text.substr(begin, end - begin));
  }
  return lines;
}

}  // namespace

std::vector<std::wstring> RecordedStarts(const std::wstring& mainPath) {
  return RecordedLines(mainPath + L".starts");
}

std::vector<std::wstring> RecordedFolders(const std::wstring& mainPath) {
  return RecordedLines(mainPath + L".folders");
}

std::vector<std::wstring> RecordedRights(const std::wstring& mainPath) {
  return RecordedLines(mainPath + L".rights");
}

std::vector<std::wstring> RecordedSecurity(const std::wstring& mainPath) {
  return RecordedLines(mainPath + L".security");
}

FilesOutside::FilesOutside() {
  WriteBytes(file, "precious");
  MakeReadOnly(file);
  ::CreateDirectoryW(subfolder.c_str(), nullptr);
  WriteBytes(fileInSubfolder, "precious too");
}

void FilesOutside::ExpectUntouched() const {
  EXPECT_EQ(ReadBytes(file), "precious");
  EXPECT_TRUE(IsReadOnly(file)) << "the read-only mark was cleared through a link";
  EXPECT_EQ(ReadBytes(fileInSubfolder), "precious too") << "a link was followed";
}

}  // namespace ktupdate::testing
