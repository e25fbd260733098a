// A helper of tools/demo: follows, from outside, the updater window that shows the main path it is
// given, and prints its headline and status line each time either changes, one line each
// ("HEADLINE<tab>STATUS", UTF-8), then "gone" when the window has closed, and ends. It begins
// with "watching", once it looks for the window, so that the demo starts the updater only then
// and the watch sees the window's first moments. Each time the
// part of the screen where that window can be seen changes, it also prints
// "at<tab>LEFT<tab>TOP<tab>WIDTH<tab>HEIGHT" (screen pixels), or "at<tab>-" while the window is
// minimised, hidden or covered at its centre by another window: the demo cuts its screenshots to
// that rectangle, so that they show this window and no other run's.
//
//   window_watch MAIN_PATH
//
// The window is found by its main-path line, so that the updaters of other runs on the same
// display are left alone; it is read by its controls' identifiers, and without sending it a
// message (InternalGetWindowText), so that the watch never waits while the updater is busy.
#include <windows.h>

#include <string>

#include "window/control_ids.h"

namespace {

std::wstring TextOf(HWND window) {
  wchar_t text[1024];
  const int length = window ? ::InternalGetWindowText(window, text, 1024) : 0;
  return std::wstring(text, length > 0 ? length : 0);
}

// The path without a leading "\\?\", for a comparison that ignores case.
std::wstring Comparable(std::wstring path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) path.erase(0, 4);
  ::CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
  return path;
}

struct Search {
  std::wstring mainPath;
  HWND found = nullptr;
};

BOOL CALLBACK FindUpdaterWindow(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  wchar_t windowClass[32];
  if (!::GetClassNameW(window, windowClass, 32) || std::wstring(windowClass) != L"KTUpdateForm") {
    return TRUE;
  }
  const std::wstring shown = TextOf(::GetDlgItem(window, ktupdate::control_ids::klblfile1));
  if (shown.empty() || Comparable(shown) != search->mainPath) return TRUE;
  search->found = window;
  return FALSE;
}

// Where the window can be seen whole on the screen, or "-" where it cannot.
std::wstring VisiblePlace(HWND window) {
  RECT place{};
  if (!::IsWindowVisible(window) || ::IsIconic(window) || !::GetWindowRect(window, &place)) {
    return L"-";
  }
  const POINT centre{(place.left + place.right) / 2, (place.top + place.bottom) / 2};
  const HWND seen = ::WindowFromPoint(centre);
  if (!seen || ::GetAncestor(seen, GA_ROOT) != window) return L"-";
  return std::to_wstring(place.left) + L"\t" + std::to_wstring(place.top) + L"\t" +
         std::to_wstring(place.right - place.left) + L"\t" +
         std::to_wstring(place.bottom - place.top);
}

void Print(const std::wstring& line) {
  const std::wstring text = line + L"\n";
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string bytes(size, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
              &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    Print(L"usage: window_watch MAIN_PATH");
    return 2;
  }
  Search search{Comparable(argv[1])};
  Print(L"watching");
  while (!search.found) {
    ::EnumWindows(&FindUpdaterWindow, reinterpret_cast<LPARAM>(&search));
    if (!search.found) ::Sleep(20);
  }
  std::wstring last;
  std::wstring lastPlace;
  bool printed = false;
  namespace ids = ktupdate::control_ids;
  // A window being destroyed loses its controls one by one before it goes itself.
  while (::IsWindow(search.found) && ::GetDlgItem(search.found, ids::kLabel1) &&
         ::GetDlgItem(search.found, ids::klblmsg)) {
    const std::wstring now = TextOf(::GetDlgItem(search.found, ids::kLabel1)) + L"\t" +
                             TextOf(::GetDlgItem(search.found, ids::klblmsg));
    if (!printed || now != last) Print(now);
    const std::wstring place = VisiblePlace(search.found);
    if (!printed || place != lastPlace) Print(L"at\t" + place);
    last = now;
    lastPlace = place;
    printed = true;
    ::Sleep(20);
  }
  Print(L"gone");
  return 0;
}
