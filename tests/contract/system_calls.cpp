#include "tests/contract/system_calls.h"

#include <gtest/gtest.h>

#include <winternl.h>

#include <cstring>
#include <map>

namespace ktupdate::contract {
namespace {

SystemCallHook* active = nullptr;

using FlushFileBuffersFn = BOOL(WINAPI*)(HANDLE);
using SleepFn = void(WINAPI*)(DWORD);
using SetFileInformationByHandleFn = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID,
                                                   DWORD);
using MoveFileExWFn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
using CreateFileWFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                      HANDLE);
using WriteFileFn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                        PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtSetInformationFileFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                                FILE_INFORMATION_CLASS);

FlushFileBuffersFn realFlushFileBuffers = nullptr;
SleepFn realSleep = nullptr;
SetFileInformationByHandleFn realSetFileInformationByHandle = nullptr;
MoveFileExWFn realMoveFileExW = nullptr;
CreateFileWFn realCreateFileW = nullptr;
WriteFileFn realWriteFile = nullptr;
NtCreateFileFn realNtCreateFile = nullptr;
NtSetInformationFileFn realNtSetInformationFile = nullptr;
// True while a test's callback runs: what it does through the system is its own, not recorded.
bool inCallback = false;

// Runs a test's callback with the hook out of its way.
template <typename Callback>
void RunCallback(const Callback& callback, const SystemCall& call) {
  if (!callback || inCallback) return;
  inCallback = true;
  callback(call);
  inCallback = false;
}

// The entry of `function` in the test program's import table.
void** ImportEntry(const char* function) {
  auto* base = reinterpret_cast<BYTE*>(::GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* module = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       module->Name != 0; ++module) {
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->OriginalFirstThunk);
    auto* entries = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++entries) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* named = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(named->Name), function) == 0) {
        return reinterpret_cast<void**>(&entries->u1.Function);
      }
    }
  }
  return nullptr;
}

// Points the import entry of `function` at `hook`; returns what it pointed at before, or nothing
// when the program does not import the function (a layer that never moves by name).
void* Patch(const char* function, void* hook) {
  void** entry = ImportEntry(function);
  if (entry == nullptr) return nullptr;
  DWORD protection = 0;
  ::VirtualProtect(entry, sizeof(void*), PAGE_READWRITE, &protection);
  void* before = *entry;
  *entry = hook;
  ::VirtualProtect(entry, sizeof(void*), protection, &protection);
  return before;
}

std::wstring PathOf(HANDLE handle) {
  wchar_t path[2048];
  const DWORD length = ::GetFinalPathNameByHandleW(handle, path, 2048, 0);
  if (length == 0 || length >= 2048) return L"?";
  std::wstring full(path, length);
  if (full.rfind(L"\\\\?\\", 0) == 0) full.erase(0, 4);
  return full;
}

// The full path of the entry `name` relative to the open folder `folder`, as the layer opens and
// renames the names in the folder it holds.
std::wstring PathIn(HANDLE folder, const std::wstring& name) {
  if (folder == nullptr) return name;
  std::wstring path = PathOf(folder);
  if (!path.ends_with(L'\\')) path += L'\\';
  return path + name;
}

// An error of the W calls as the status an NT call returns for it: RtlNtStatusToDosError gives
// the error back from a status of the Win32 facility.
NTSTATUS StatusOf(DWORD error) { return static_cast<NTSTATUS>(0xC0070000u | (error & 0xFFFFu)); }

std::wstring FullPath(const wchar_t* path) {
  wchar_t full[2048];
  const DWORD length = ::GetFullPathNameW(path, 2048, full, nullptr);
  return length == 0 || length >= 2048 ? std::wstring(path) : std::wstring(full, length);
}

}  // namespace

struct Hooks {
  // Makes a call the hook saw: records it, lets the test act or fail it, then calls the system.
  template <typename Call>
  static BOOL Make(SystemCall call, Call system) {
    if (active == nullptr || inCallback) return system();
    if (call.kind == SystemCall::Kind::kRename) RunCallback(active->beforeRename, call);
    if (active->failWith && !inCallback) {
      inCallback = true;
      const DWORD error = active->failWith(call);
      inCallback = false;
      if (error != 0) {
        call.succeeded = false;
        if (call.kind == SystemCall::Kind::kFlush) active->calls_.push_back(std::move(call));
        ::SetLastError(error);
        return FALSE;
      }
    }
    const BOOL result = system();
    const DWORD error = ::GetLastError();
    // A rename or delete is recorded only when made: the tests read the order of the steps made.
    // A flush is recorded as asked for, with its result: one that fails is no flush.
    call.succeeded = result != 0;
    const bool recorded = result || call.kind == SystemCall::Kind::kFlush;
    if (recorded && active != nullptr) active->calls_.push_back(std::move(call));
    ::SetLastError(error);
    return result;
  }

  static HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share,
                                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                   HANDLE templateFile) {
    const auto system = [&] {
      return realCreateFileW(name, access, share, security, disposition, flags, templateFile);
    };
    if (active == nullptr || inCallback) return system();
    SystemCall call{SystemCall::Kind::kCreate, FullPath(name), L"", 0, nullptr};
    call.access = access;
    call.disposition = disposition;
    call.flags = flags;
    RunCallback(active->beforeCreate, call);
    const HANDLE handle = system();
    const DWORD error = ::GetLastError();
    call.handle = handle;
    call.succeeded = handle != INVALID_HANDLE_VALUE;
    if (active != nullptr) active->calls_.push_back(std::move(call));
    ::SetLastError(error);
    return handle;
  }
  // An open relative to a folder, recorded as CreateFileW would be: the disposition and the flags
  // in CreateFileW's words.
  static NTSTATUS NTAPI NtCreateFile(PHANDLE handle, ACCESS_MASK access,
                                     POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io,
                                     PLARGE_INTEGER allocation, ULONG fileAttributes, ULONG share,
                                     ULONG disposition, ULONG options, PVOID ea, ULONG eaLength) {
    const auto system = [&] {
      return realNtCreateFile(handle, access, attributes, io, allocation, fileAttributes, share,
                              disposition, options, ea, eaLength);
    };
    if (active == nullptr || inCallback) return system();
    const UNICODE_STRING* name = attributes->ObjectName;
    SystemCall call{SystemCall::Kind::kCreate,
                    PathIn(attributes->RootDirectory,
                           std::wstring(name->Buffer, name->Length / sizeof(wchar_t))),
                    L"", 0, nullptr};
    call.access = access;
    call.disposition = disposition == FILE_CREATE ? CREATE_NEW : OPEN_EXISTING;
    call.flags = fileAttributes;
    if ((options & FILE_OPEN_FOR_BACKUP_INTENT) != 0) call.flags |= FILE_FLAG_BACKUP_SEMANTICS;
    if ((options & FILE_OPEN_REPARSE_POINT) != 0) call.flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    if ((options & FILE_SEQUENTIAL_ONLY) != 0) call.flags |= FILE_FLAG_SEQUENTIAL_SCAN;
    RunCallback(active->beforeCreate, call);
    const NTSTATUS status = system();
    call.handle = status >= 0 ? *handle : INVALID_HANDLE_VALUE;
    call.succeeded = status >= 0;
    if (active != nullptr) active->calls_.push_back(std::move(call));
    return status;
  }
  // A rename relative to a folder, recorded and failed as SetFileInformationByHandle's.
  static NTSTATUS NTAPI NtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io, PVOID information,
                                             ULONG size, FILE_INFORMATION_CLASS kind) {
    if (kind != static_cast<FILE_INFORMATION_CLASS>(10)) {  // FileRenameInformation
      return realNtSetInformationFile(file, io, information, size, kind);
    }
    const auto* rename = static_cast<FILE_RENAME_INFO*>(information);
    const std::wstring target(rename->FileName, rename->FileNameLength / sizeof(wchar_t));
    NTSTATUS status = 0;
    const BOOL made = Make({SystemCall::Kind::kRename, PathOf(file),
                            rename->RootDirectory != nullptr ? PathIn(rename->RootDirectory, target)
                                                             : FullPath(target.c_str()),
                            0, file},
                           [&]() -> BOOL {
                             status = realNtSetInformationFile(file, io, information, size, kind);
                             ::SetLastError(status < 0 ? ::RtlNtStatusToDosError(status) : 0);
                             return status >= 0;
                           });
    return made || status < 0 ? status : StatusOf(::GetLastError());
  }
  static BOOL WINAPI WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                               LPOVERLAPPED overlapped) {
    const BOOL result = realWriteFile(file, data, size, written, overlapped);
    if (active == nullptr || inCallback || !result) return result;
    const DWORD error = ::GetLastError();
    active->calls_.push_back({SystemCall::Kind::kWrite, PathOf(file), L"", 0, file});
    ::SetLastError(error);
    return result;
  }

  static BOOL WINAPI FlushFileBuffers(HANDLE file) {
    return Make({SystemCall::Kind::kFlush, PathOf(file), L"", 0, file},
                [&] { return realFlushFileBuffers(file); });
  }
  static void WINAPI Sleep(DWORD milliseconds) {
    if (active != nullptr) {
      active->calls_.push_back({SystemCall::Kind::kSleep, L"", L"", milliseconds, nullptr});
    }
    realSleep(milliseconds);
  }
  static BOOL WINAPI SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                                LPVOID information, DWORD size) {
    const auto system = [&] {
      return realSetFileInformationByHandle(file, kind, information, size);
    };
    if (kind == FileDispositionInfo) {
      const bool deleted = static_cast<FILE_DISPOSITION_INFO*>(information)->DeleteFile != 0;
      return Make({deleted ? SystemCall::Kind::kDelete : SystemCall::Kind::kDeleteTakenBack,
                   PathOf(file), L"", 0, file},
                  system);
    }
    if (kind == FileRenameInfo) {
      const auto* rename = static_cast<FILE_RENAME_INFO*>(information);
      const std::wstring target(rename->FileName, rename->FileNameLength / sizeof(wchar_t));
      return Make({SystemCall::Kind::kRename, PathOf(file), FullPath(target.c_str()), 0, file},
                  system);
    }
    return system();
  }
  static BOOL WINAPI MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    return Make({SystemCall::Kind::kRename, FullPath(from), FullPath(to), 0, nullptr},
                [&] { return realMoveFileExW(from, to, flags); });
  }
};

SystemCallHook::SystemCallHook() {
  EXPECT_EQ(active, nullptr) << "one hook at a time";
  active = this;
  realFlushFileBuffers = reinterpret_cast<FlushFileBuffersFn>(
      Patch("FlushFileBuffers", reinterpret_cast<void*>(&Hooks::FlushFileBuffers)));
  realSleep = reinterpret_cast<SleepFn>(Patch("Sleep", reinterpret_cast<void*>(&Hooks::Sleep)));
  realSetFileInformationByHandle = reinterpret_cast<SetFileInformationByHandleFn>(Patch(
      "SetFileInformationByHandle", reinterpret_cast<void*>(&Hooks::SetFileInformationByHandle)));
  realMoveFileExW = reinterpret_cast<MoveFileExWFn>(
      Patch("MoveFileExW", reinterpret_cast<void*>(&Hooks::MoveFileExW)));
  realCreateFileW = reinterpret_cast<CreateFileWFn>(
      Patch("CreateFileW", reinterpret_cast<void*>(&Hooks::CreateFileW)));
  realWriteFile =
      reinterpret_cast<WriteFileFn>(Patch("WriteFile", reinterpret_cast<void*>(&Hooks::WriteFile)));
  realNtCreateFile = reinterpret_cast<NtCreateFileFn>(
      Patch("NtCreateFile", reinterpret_cast<void*>(&Hooks::NtCreateFile)));
  realNtSetInformationFile = reinterpret_cast<NtSetInformationFileFn>(
      Patch("NtSetInformationFile", reinterpret_cast<void*>(&Hooks::NtSetInformationFile)));
  EXPECT_TRUE(realFlushFileBuffers && realSleep && realSetFileInformationByHandle &&
              realCreateFileW && realWriteFile && realNtCreateFile && realNtSetInformationFile)
      << "the test program does not import the calls the hook records";
}

SystemCallHook::~SystemCallHook() {
  Patch("FlushFileBuffers", reinterpret_cast<void*>(realFlushFileBuffers));
  Patch("Sleep", reinterpret_cast<void*>(realSleep));
  Patch("SetFileInformationByHandle", reinterpret_cast<void*>(realSetFileInformationByHandle));
  if (realMoveFileExW != nullptr) Patch("MoveFileExW", reinterpret_cast<void*>(realMoveFileExW));
  Patch("CreateFileW", reinterpret_cast<void*>(realCreateFileW));
  Patch("WriteFile", reinterpret_cast<void*>(realWriteFile));
  Patch("NtCreateFile", reinterpret_cast<void*>(realNtCreateFile));
  Patch("NtSetInformationFile", reinterpret_cast<void*>(realNtSetInformationFile));
  active = nullptr;
}

std::wstring LeafOf(const std::wstring& path) {
  std::wstring trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == L'\\') trimmed.pop_back();
  return trimmed.substr(trimmed.find_last_of(L'\\') + 1);
}

std::vector<std::wstring> SystemCallHook::Steps(unsigned pause) const {
  std::vector<std::wstring> steps;
  // A handle renamed aside keeps the name it was opened by, for its delete.
  std::map<HANDLE, std::wstring> renamedAside;
  for (size_t i = 0; i < calls_.size(); ++i) {
    const SystemCall& call = calls_[i];
    switch (call.kind) {
      case SystemCall::Kind::kFlush:
        steps.push_back(L"flush " + LeafOf(call.path) + (call.succeeded ? L"" : L" failed"));
        break;
      case SystemCall::Kind::kCreate:
      case SystemCall::Kind::kWrite:
        break;
      case SystemCall::Kind::kDelete: {
        const bool takenBack = i + 1 < calls_.size() &&
                               calls_[i + 1].kind == SystemCall::Kind::kDeleteTakenBack &&
                               calls_[i + 1].handle == call.handle;
        if (takenBack) {
          ++i;
          break;
        }
        const auto aside = renamedAside.find(call.handle);
        steps.push_back(L"delete " +
                        (aside != renamedAside.end() ? aside->second : LeafOf(call.path)));
        break;
      }
      case SystemCall::Kind::kDeleteTakenBack:
        steps.push_back(L"delete taken back " + LeafOf(call.path));
        break;
      case SystemCall::Kind::kRename: {
        const bool aside = call.handle != nullptr && i + 1 < calls_.size() &&
                           calls_[i + 1].kind == SystemCall::Kind::kDelete &&
                           calls_[i + 1].handle == call.handle;
        if (aside) {
          renamedAside[call.handle] = LeafOf(call.path);
        } else {
          steps.push_back(L"rename " + LeafOf(call.path) + L" -> " + LeafOf(call.target));
        }
        break;
      }
      case SystemCall::Kind::kSleep:
        if (call.milliseconds == pause) steps.push_back(L"pause " + std::to_wstring(pause));
        break;
    }
  }
  return steps;
}

}  // namespace ktupdate::contract
