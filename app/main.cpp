#include <windows.h>

#include "app/process_mitigations.h"
#include "engine/win32/file_system.h"
#include "engine/win32/main_program.h"
#include "forms/application.h"
#include "resources/texts.h"
#include "window/unitUpdateMain.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand) {
  // The updater runs elevated and often from a folder an ordinary user can write to: no DLL is
  // ever loaded from there, only from the system folder.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Nor does it follow a link a standard user planted in such a folder, where the system can
  // refuse that for it.
  ktupdate::EnableProcessMitigations();

  forms::Application application;
  application.SetTitle(ktupdate::texts::kTitle);
  application.SetErrorTexts({ktupdate::texts::kNoWindow, ktupdate::texts::kNoTimer});
  // The one place where the engine meets the real system.
  ktupdate::Win32FileSystem files;
  ktupdate::Win32MainProgram program;
  TfrmKTUpdateMain frmKTUpdateMain(application, files, program);
  // A window that could not be created is a fatal error: the one exit code other than 0.
  if (!application.Run(frmKTUpdateMain, showCommand)) return 1;
  // The outcome of the update never becomes the exit code.
  return 0;
}
