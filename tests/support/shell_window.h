// Making a window the desktop's shell window, as a test's stand-in for a desktop shell does (any
// process can, under Wine, where no shell runs). Header-only, so that the fixture programs, which
// link no test support, can use it too.
#pragma once

#include <windows.h>

namespace ktupdate::testing {

// Exported by user32 but missing from the SDK's headers and import libraries: looked up.
inline bool SetShellWindow(HWND window) {
  using SetShellWindowCall = BOOL(WINAPI*)(HWND);
  const auto call = reinterpret_cast<SetShellWindowCall>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetShellWindow")));
  return call && call(window);
}

}  // namespace ktupdate::testing
