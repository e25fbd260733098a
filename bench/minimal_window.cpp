// The start-up reference: the least a Win32 program does to show one window with one line of
// text. It is built with the same flags as KTUpdate.exe and measured the same way.
#include <windows.h>

namespace {

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
  windowClass.lpszClassName = L"MinimalWindow";
  ::RegisterClassW(&windowClass);

  // The size and place of the updater's window, so that both are looked at the same way.
  const int width = 548;
  const int height = 163;
  const HWND window = ::CreateWindowExW(
      0, windowClass.lpszClassName, L"Minimal", WS_OVERLAPPEDWINDOW,
      (::GetSystemMetrics(SM_CXSCREEN) - width) / 2, (::GetSystemMetrics(SM_CYSCREEN) - height) / 2,
      width, height, nullptr, nullptr, instance, nullptr);
  ::CreateWindowExW(0, L"STATIC", L"Minimal window", WS_CHILD | WS_VISIBLE, 83, 32, 135, 27, window,
                    nullptr, instance, nullptr);
  // The window owns itself, as the classic loop has it: closing it destroys it (DefWindowProc),
  // and its destruction ends the loop.
  ::ShowWindow(window, showCommand);
  ::UpdateWindow(window);

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}
