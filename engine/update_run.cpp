#include "engine/update_run.h"

#include <windows.h>

#include "base/unique_handle.h"
#include "engine/file_system.h"
#include "engine/release_wait.h"
#include "engine/replacement.h"
#include "engine/update_request.h"

namespace ktupdate {
namespace {

constexpr DWORD kSettleTime = 200;

}  // namespace

bool StartMainProgram(const std::wstring& mainPath) {
  // The application name is given as well, so that the system never searches for the program
  // by the first word of the command line.
  std::wstring commandLine = L"\"" + mainPath + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION started = {};
  if (!::CreateProcessW(mainPath.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &started)) {
    return false;
  }
  UniqueKernelHandle process(started.hProcess);
  UniqueKernelHandle thread(started.hThread);
  return true;
}

bool RunUpdate(std::wstring_view commandLine, int argCount, StatusLines& status) {
  const UpdateRequest request = ReadUpdateRequest(commandLine, argCount);
  status.SetMainPath(request.mainPath);
  status.SetNewPath(request.newPath);

  if (FileExists(request.mainPath)) {
    status.SetStatus(L"等待主程序退出");
    if (!WaitFileWritable(request.mainPath)) return false;
    status.SetStatus(L"");
    Pause(kSettleTime);
  }

  bool replaced = false;
  if (FileExists(request.newPath)) {
    switch (NewFileKindOf(request.newPath)) {
      case NewFileKind::kArchive:
        status.SetStatus(L"不支持zip文件");
        break;
      case NewFileKind::kReplacement:
        status.SetStatus(L"重命名文件");
        if (ReplaceMainFile(request.mainPath, request.newPath, status)) {
          status.SetStatus(L"完成");
          replaced = true;
        }
        break;
      case NewFileKind::kOther:
        break;
    }
  } else {
    status.SetStatus(L"文件不存在");
  }

  if (FileExists(request.mainPath)) {
    Pause(kSettleTime);
    StartMainProgram(request.mainPath);
  }
  return replaced;
}

}  // namespace ktupdate
