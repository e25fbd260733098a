#include "tests/support/screen_pixels.h"

#include "base/unique_handle.h"

namespace ktupdate::testing {

std::wstring TextOf(HWND window) {
  wchar_t text[1024];
  const int length = ::InternalGetWindowText(window, text, 1024);
  return std::wstring(text, length > 0 ? length : 0);
}

HWND TopLevelWindowOf(DWORD processId, const std::function<bool(HWND)>& wanted) {
  struct Search {
    DWORD processId;
    const std::function<bool(HWND)>& wanted;
    HWND found;
  } search{processId, wanted, nullptr};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner != s->processId || !s->wanted(window)) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::vector<RGBQUAD> BitmapPixels(HDC dc, HBITMAP bitmap, int width, int height) {
  BITMAPINFOHEADER info = {};
  info.biSize = sizeof(info);
  info.biWidth = width;
  info.biHeight = -height;  // top-down rows
  info.biPlanes = 1;
  info.biBitCount = 32;
  std::vector<RGBQUAD> pixels(static_cast<size_t>(width) * height);
  ::GetDIBits(dc, bitmap, 0, height, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info),
              DIB_RGB_COLORS);
  return pixels;
}

std::vector<RGBQUAD> ScreenPixels(const RECT& rect) {
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return {};
  const UniqueScreenDc screen(::GetDC(nullptr));
  const UniqueMemoryDc memory(::CreateCompatibleDC(screen.get()));
  const UniqueBitmap bitmap(::CreateCompatibleBitmap(screen.get(), width, height));
  const HGDIOBJ previous = ::SelectObject(memory.get(), bitmap.get());
  ::BitBlt(memory.get(), 0, 0, width, height, screen.get(), rect.left, rect.top, SRCCOPY);
  ::SelectObject(memory.get(), previous);  // a bitmap still selected could not be read
  return BitmapPixels(memory.get(), bitmap.get(), width, height);
}

bool IsInk(const RGBQUAD& pixel) {
  return pixel.rgbRed < 240 || pixel.rgbGreen < 240 || pixel.rgbBlue < 240;
}

}  // namespace ktupdate::testing
