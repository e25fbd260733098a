#include <windows.h>

#include "forms/application.h"
#include "window/unitUpdateMain.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand) {
  // The updater runs elevated and often from a folder an ordinary user can write to: no DLL is
  // ever loaded from there, only from the system folder.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

  forms::Application application;
  application.SetTitle(L"KT升级程序");
  TfrmKTUpdateMain frmKTUpdateMain(application);
  // A window that could not be created is a fatal error: the one exit code other than 0.
  if (!application.Run(frmKTUpdateMain, showCommand)) return 1;
  // The outcome of the update never becomes the exit code.
  return 0;
}
