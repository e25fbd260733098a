// The form layer inside the test program itself, where the system can be made to refuse it.
#include <gtest/gtest.h>

#include <windows.h>

#include "base/unique_handle.h"
#include "engine/win32/file_system.h"
#include "engine/win32/main_program.h"
#include "forms/application.h"
#include "window/unitUpdateMain.h"

namespace {

// Refuses every window this thread tries to create, as the system does when it has no more
// window handles or desktop memory to give.
LRESULT CALLBACK RefuseWindows(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND) return 1;
  return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST(Form, AWindowThatCannotBeCreatedEndsTheRunInsteadOfWaiting) {
  const ktupdate::UniqueHook refuse(
      ::SetWindowsHookExW(WH_CBT, &RefuseWindows, nullptr, ::GetCurrentThreadId()));
  ASSERT_TRUE(refuse);
  forms::Application application;
  ktupdate::Win32FileSystem files;
  ktupdate::Win32MainProgram program;
  TfrmKTUpdateMain form(application, files, program);
  ASSERT_EQ(form.Handle(), nullptr);

  // Should the run wait for messages after all, this ends its loop after ten seconds.
  const UINT_PTR watchdog =
      ::SetTimer(nullptr, 0, 10000, [](HWND, UINT, UINT_PTR, DWORD) { ::PostQuitMessage(0); });
  const DWORD started = ::GetTickCount();
  EXPECT_FALSE(application.Run(form, SW_SHOWNORMAL));
  EXPECT_LT(::GetTickCount() - started, 5000u);
  ::KillTimer(nullptr, watchdog);
}

}  // namespace
