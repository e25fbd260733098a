#include "engine/win32/main_program.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "base/unique_handle.h"
#include "engine/disk_file_path.h"
#include "engine/win32/named_entry.h"
#include "engine/win32/program_start.h"
#include "engine/win32/release_wait.h"

namespace ktupdate {
namespace {

// A plain file opened for reading its bytes; empty for anything else.
UniqueFile OpenToRead(const std::optional<DiskFilePath>& path, std::uint64_t& size) {
  if (!path) return {};
  UniqueFile file =
      OpenByName(*path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
  BY_HANDLE_FILE_INFORMATION info;
  if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return {};
  }
  size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return file;
}

// Reads exactly `size` bytes, unless the file ends first.
bool ReadFully(HANDLE file, char* buffer, DWORD size) {
  DWORD read = 0;
  return ::ReadFile(file, buffer, size, &read, nullptr) && read == size;
}

}  // namespace

bool Win32MainProgram::IsTheUpdater(const std::wstring& mainPath) {
  const std::optional<DiskFilePath> path = DiskFilePath::Parse(mainPath);
  if (!path) return false;
  const UniqueFile main = OpenForIdentity(*path);
  const UniqueFile own =
      OpenOwnExecutable(FILE_READ_ATTRIBUTES, kShareAll, FILE_FLAG_BACKUP_SEMANTICS);
  FileIdentity mainFile;
  FileIdentity ownFile;
  // Both files exist now, so the index of one cannot have been taken over by the other.
  return main && own && IdentityOf(main.get(), mainFile) && IdentityOf(own.get(), ownFile) &&
         mainFile.volume == ownFile.volume && mainFile.indexHigh == ownFile.indexHigh &&
         mainFile.indexLow == ownFile.indexLow;
}

bool Win32MainProgram::WaitFileWritable(const std::wstring& mainPath) {
  return ktupdate::WaitFileWritable(mainPath);
}

bool Win32MainProgram::IsInstalled(const std::wstring& mainPath, const std::wstring& newPath) {
  std::uint64_t mainSize = 0;
  std::uint64_t newSize = 0;
  const UniqueFile main = OpenToRead(DiskFilePath::Parse(mainPath), mainSize);
  const UniqueFile newFile = OpenToRead(DiskFilePath::Parse(newPath), newSize);
  if (!main || !newFile || mainSize != newSize) return false;
  constexpr DWORD kBlock = 1 << 16;
  const std::unique_ptr<char[]> blocks(new char[size_t{2} * kBlock]);
  for (std::uint64_t left = mainSize; left > 0;) {
    const DWORD block = left < kBlock ? static_cast<DWORD>(left) : kBlock;
    if (!ReadFully(main.get(), blocks.get(), block) ||
        !ReadFully(newFile.get(), blocks.get() + kBlock, block) ||
        ::memcmp(blocks.get(), blocks.get() + kBlock, block) != 0) {
      return false;
    }
    left -= block;
  }
  return true;
}

void Win32MainProgram::Start(const std::wstring& mainPath) {
  if (const std::optional<DiskFilePath> path = DiskFilePath::Parse(mainPath)) {
    StartMainProgram(path->Text());
  }
}

}  // namespace ktupdate
