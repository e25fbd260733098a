// The form layer inside the test program itself, where the system can be made to refuse it.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

#include "base/unique_handle.h"
#include "engine/win32/file_system.h"
#include "engine/win32/main_program.h"
#include "forms/application.h"
#include "forms/controls.h"
#include "forms/form.h"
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

// A form routes a click to the control with the identifier the click names, and only while that
// control is shown and enabled; what the dialog keys ask with no control (IDOK for Enter without a
// default button, IDCANCEL for Escape) clicks nothing. The messages are sent as a button sends
// them to its form; the keys a person presses are the window tests' part.
TEST(Form, RoutesAClickToTheControlItNames) {
  forms::Application application;
  forms::Form form(application, {.windowClass = L"KTUpdateFormRouting",
                                 .caption = L"routing",
                                 .left = 0,
                                 .top = 0,
                                 .width = 400,
                                 .height = 120,
                                 .centreOnDesktop = false,
                                 .color = RGB(255, 255, 255),
                                 .font = {L"宋体", -16, RGB(0, 0, 0)}});
  const auto button = [&](int left, int id, bool visible) {
    return std::make_unique<forms::Button>(form,
                                           forms::ControlSettings{.left = left,
                                                                  .top = 10,
                                                                  .width = 60,
                                                                  .height = 25,
                                                                  .caption = std::to_wstring(id),
                                                                  .font = nullptr,
                                                                  .id = id},
                                           visible, forms::Button::Kind::kPush);
  };
  std::unique_ptr<forms::Button> buttons[] = {button(10, 201, true), button(80, 202, true),
                                              button(150, 203, false), button(220, 204, true)};
  buttons[3]->Disable();
  int clicks[4] = {};
  for (int i = 0; i < 4; ++i) buttons[i]->onClick = [&clicks, i] { ++clicks[i]; };
  ASSERT_TRUE(form.Created());
  ::ShowWindow(form.Handle(), SW_SHOWNOACTIVATE);

  const struct {
    const char* what;
    int id;
    HWND from;
    int clicked;  // the index of the one button clicked, or -1 for none
  } cases[] = {
      {.what = "the first button", .id = 201, .from = buttons[0]->Handle(), .clicked = 0},
      {.what = "the second button", .id = 202, .from = buttons[1]->Handle(), .clicked = 1},
      {.what = "a hidden button", .id = 203, .from = buttons[2]->Handle(), .clicked = -1},
      {.what = "a disabled button", .id = 204, .from = buttons[3]->Handle(), .clicked = -1},
      {.what = "Enter with no default button", .id = IDOK, .from = nullptr, .clicked = -1},
      {.what = "Escape", .id = IDCANCEL, .from = nullptr, .clicked = -1},
      {.what = "a shown button's identifier with no control",
       .id = 202,
       .from = nullptr,
       .clicked = -1},
      {.what = "an identifier no control has",
       .id = 299,
       .from = buttons[0]->Handle(),
       .clicked = -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int& count : clicks) count = 0;
    ::SendMessageW(form.Handle(), WM_COMMAND, MAKEWPARAM(c.id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(c.from));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(clicks[i], i == c.clicked ? 1 : 0) << "button " << i;
  }
  // And the notification a real button sends for a click reaches its handler alone.
  for (int& count : clicks) count = 0;
  ::SendMessageW(buttons[1]->Handle(), BM_CLICK, 0, 0);
  EXPECT_EQ(clicks[0], 0);
  EXPECT_EQ(clicks[1], 1);
}

}  // namespace
