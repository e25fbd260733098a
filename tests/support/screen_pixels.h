// The part of the tests' support that reads windows from outside without a test framework, for
// the bench's programs as well as the tests: a window's text, a process's top-level window, and
// what the screen shows, pixel by pixel. Failures are returned (an empty text, no window, no
// pixels), never reported.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace ktupdate::testing {

// A window's text, read without sending the window a message, so that the reader never waits for
// the window's thread (which may sleep, as the updater's does during its pauses).
std::wstring TextOf(HWND window);

// The first top-level window of the process `processId` for which `wanted` holds; nullptr if none.
HWND TopLevelWindowOf(DWORD processId, const std::function<bool(HWND)>& wanted);

// The 32-bit pixels of `bitmap` (selected into no device context), top row first.
std::vector<RGBQUAD> BitmapPixels(HDC dc, HBITMAP bitmap, int width, int height);

// The 32-bit pixels of `rect` (screen coordinates) as the screen shows them, top row first;
// empty for an empty rectangle.
std::vector<RGBQUAD> ScreenPixels(const RECT& rect);

// Whether `pixel` is ink on a white background: text, the grey of its smoothed edges included.
bool IsInk(const RGBQUAD& pixel);

}  // namespace ktupdate::testing
