#include "tests/support/updater_under_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <objbase.h>
#include <wincodec.h>

#include "tests/support/screen_pixels.h"
#include "window/control_ids.h"

namespace ktupdate::testing {
namespace {

std::wstring ClassOf(HWND window) {
  wchar_t name[64];
  return std::wstring(name, ::GetClassNameW(window, name, 64));
}

}  // namespace

std::string WindowLook::Describe() const {
  if (!exists) return "no window";
  std::string text = "title=" + Utf8(title) + (visible ? " visible" : " hidden") +
                     (minimised ? " minimised" : "") + (maximised ? " maximised" : "") +
                     " | headline=" + Utf8(headline) + " | status=" + Utf8(status) +
                     " | paths=" + Utf8(mainPath) + " ; " + Utf8(newPath);
  if (buttonVisible) {
    text += " | button " + Utf8(buttonText) + (buttonEnabled ? " enabled" : " disabled") +
            (buttonFocused ? " focused" : "") + (buttonDefault ? " default" : "");
  }
  if (inFront) text += " | in front";
  if (questionOpen) {
    text += " | question " + Utf8(questionCaption) + ": " + Utf8(questionText) + " buttons";
    for (const int id : questionButtons) text += " " + std::to_string(id);
    text += " default " + std::to_string(questionDefault);
  }
  return text;
}

UpdaterUnderTest::UpdaterUnderTest(const std::wstring& arguments, std::optional<WORD> showCommand,
                                   const std::wstring& updater)
    : process_(StartProcess(updater.empty() ? FixturePath(L"KTUpdate.exe") : updater, arguments,
                            showCommand)),
      processId_(process_ ? ::GetProcessId(process_.handle()) : 0),
      started_(std::chrono::steady_clock::now()) {}

HWND UpdaterUnderTest::FindTopLevel(const wchar_t* windowClass) const {
  return TopLevelWindowOf(processId_, [&](HWND window) {
    if (ClassOf(window) != windowClass) return false;
    return std::wstring(windowClass) != L"#32770" || ::IsWindowVisible(window) != 0;
  });
}

WindowLook UpdaterUnderTest::Look() {
  WindowLook look;
  const HWND form = FindTopLevel(L"KTUpdateForm");
  if (form) {
    GUITHREADINFO thread = {};
    thread.cbSize = sizeof(thread);
    ::GetGUIThreadInfo(::GetWindowThreadProcessId(form, nullptr), &thread);
    look.inFront = ::GetForegroundWindow() == form;
    look.exists = true;
    look.visible = ::IsWindowVisible(form) != 0;
    look.minimised = ::IsIconic(form) != 0;
    look.maximised = ::IsZoomed(form) != 0;
    look.title = TextOf(form);
    namespace ids = control_ids;
    look.headline = TextOf(::GetDlgItem(form, ids::kLabel1));
    look.status = TextOf(::GetDlgItem(form, ids::klblmsg));
    look.mainPath = TextOf(::GetDlgItem(form, ids::klblfile1));
    look.newPath = TextOf(::GetDlgItem(form, ids::klblfile2));
    if (const HWND button = ::GetDlgItem(form, ids::kbtnUpdate)) {
      const LONG style = ::GetWindowLongW(button, GWL_STYLE);
      look.buttonVisible = (style & WS_VISIBLE) != 0;
      look.buttonEnabled = ::IsWindowEnabled(button) != 0;
      look.buttonFocused = thread.hwndFocus == button;
      look.buttonDefault = (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
      look.buttonText = TextOf(button);
    }
  }
  if (const HWND box = FindTopLevel(L"#32770")) {
    look.questionOpen = true;
    look.questionCaption = TextOf(box);
    for (HWND child = ::GetWindow(box, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
      const std::wstring windowClass = ClassOf(child);
      if (windowClass == L"Static" && !TextOf(child).empty()) look.questionText = TextOf(child);
      if (windowClass == L"Button" && (::GetWindowLongW(child, GWL_STYLE) & WS_VISIBLE)) {
        const int id = ::GetDlgCtrlID(child);
        look.questionButtons.push_back(id);
        if ((::GetWindowLongW(child, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
          look.questionDefault = id;
        }
      }
    }
  }
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_);
  if (timeline_.empty() || !(timeline_.back().look == look)) timeline_.push_back({at, look});
  return look;
}

bool UpdaterUnderTest::WaitFor(const std::function<bool(const WindowLook&)>& condition,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition(Look())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::Sleep(15);
  }
  return true;
}

bool UpdaterUnderTest::Saw(const std::function<bool(const WindowLook&)>& condition) const {
  for (const Entry& entry : timeline_) {
    if (condition(entry.look)) return true;
  }
  return false;
}

std::optional<std::chrono::milliseconds> UpdaterUnderTest::FirstSeen(
    const std::function<bool(const WindowLook&)>& condition) const {
  for (const Entry& entry : timeline_) {
    if (condition(entry.look)) return entry.at;
  }
  return std::nullopt;
}

bool PressKey(const Key& key) {
  if (!RunsUnderWine()) {
    std::vector<INPUT> inputs;
    const auto add = [&](WORD virtualKey, DWORD flags) {
      INPUT input = {};
      input.type = INPUT_KEYBOARD;
      input.ki.wVk = virtualKey;
      input.ki.dwFlags = flags;
      inputs.push_back(input);
    };
    if (key.heldKey) add(key.heldKey, 0);
    add(key.virtualKey, 0);
    add(key.virtualKey, KEYEVENTF_KEYUP);
    if (key.heldKey) add(key.heldKey, KEYEVENTF_KEYUP);
    return ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) ==
           inputs.size();
  }
  static unsigned counter = 0;
  const std::wstring name = L"ktupdate-key-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++counter);
  const std::wstring done = L"Z:\\tmp\\" + name;
  ::DeleteFileW(done.c_str());
  std::wstring command = L"/bin/sh -c \"xdotool key " +
                         std::wstring(key.xdotoolName, key.xdotoolName + strlen(key.xdotoolName)) +
                         L"; echo $? >/tmp/" + name + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started = {};
  if (!::CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &started)) {
    ADD_FAILURE() << "cannot start xdotool through /bin/sh, error " << ::GetLastError();
    return false;
  }
  const UniqueKernelHandle process(started.hProcess);
  const UniqueKernelHandle thread(started.hThread);
  std::optional<std::string> status;
  WaitUntil(
      [&] {
        status = ReadBytes(done);
        return status && !status->empty() && status->back() == '\n';
      },
      std::chrono::seconds(10));
  ::DeleteFileW(done.c_str());
  if (!status || status->rfind("0\n", 0) != 0) {
    ADD_FAILURE() << "xdotool did not press " << key.xdotoolName << " (exit status "
                  << status.value_or("none") << "): tools/setup installs it";
    return false;
  }
  return true;
}

namespace {

// The 32-bit pixels of a rectangle of `rect`'s size as `icon` draws them over `background`.
std::vector<RGBQUAD> IconPixels(const RECT& rect, HICON icon, COLORREF background) {
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  const UniqueScreenDc screen(::GetDC(nullptr));
  const UniqueMemoryDc memory(::CreateCompatibleDC(screen.get()));
  const UniqueBitmap bitmap(::CreateCompatibleBitmap(screen.get(), width, height));
  const HGDIOBJ previous = ::SelectObject(memory.get(), bitmap.get());
  const UniqueBrush brush(::CreateSolidBrush(background));
  const RECT all{0, 0, width, height};
  ::FillRect(memory.get(), &all, brush.get());
  ::DrawIconEx(memory.get(), 0, 0, icon, width, height, 0, nullptr, DI_NORMAL);
  ::SelectObject(memory.get(), previous);
  return BitmapPixels(memory.get(), bitmap.get(), width, height);
}

}  // namespace

const wchar_t* UpdaterUnderTest::QuestionIcon() {
  const HWND box = FindTopLevel(L"#32770");
  HWND iconWindow = nullptr;
  for (HWND child = ::GetWindow(box, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
    const LONG style = ::GetWindowLongW(child, GWL_STYLE);
    if (ClassOf(child) == L"Static" && (style & SS_TYPEMASK) == SS_ICON && (style & WS_VISIBLE)) {
      iconWindow = child;
    }
  }
  if (!iconWindow) return nullptr;
  RECT rect;
  ::GetWindowRect(iconWindow, &rect);
  if (rect.right <= rect.left || rect.bottom <= rect.top) return nullptr;
  const std::vector<RGBQUAD> shown = ScreenPixels(rect);
  // The icon's corner is transparent: the box's own background shows there.
  const COLORREF background = RGB(shown[0].rgbRed, shown[0].rgbGreen, shown[0].rgbBlue);
  const wchar_t* best = nullptr;
  long long bestDifference = 0;
  for (const wchar_t* candidate : {IDI_QUESTION, IDI_WARNING, IDI_ERROR, IDI_INFORMATION}) {
    const std::vector<RGBQUAD> drawn =
        IconPixels(rect, ::LoadIconW(nullptr, candidate), background);
    long long difference = 0;
    for (size_t i = 0; i < shown.size(); ++i) {
      difference += std::abs(shown[i].rgbRed - drawn[i].rgbRed) +
                    std::abs(shown[i].rgbGreen - drawn[i].rgbGreen) +
                    std::abs(shown[i].rgbBlue - drawn[i].rgbBlue);
    }
    if (!best || difference < bestDifference) {
      best = candidate;
      bestDifference = difference;
    }
  }
  // Nearly every pixel the same: a few may differ where the system blends the icon's edges.
  const long long tolerance = static_cast<long long>(shown.size()) * 3 * 255 / 20;
  return bestDifference <= tolerance ? best : nullptr;
}

namespace {

// The columns of `pixels` (`width` wide) that hold any ink, first and last; {-1, -1} for none.
std::pair<int, int> InkColumns(const std::vector<RGBQUAD>& pixels, int width) {
  int first = -1, last = -1;
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (!IsInk(pixels[i])) continue;
    const int x = static_cast<int>(i % width);
    if (first < 0 || x < first) first = x;
    if (x > last) last = x;
  }
  return {first, last};
}

// `text` drawn as a STATIC control draws it: at the top left, in `font` and `color` on white.
std::vector<RGBQUAD> Drawn(const std::wstring& text, HFONT font, COLORREF color, int width,
                           int height) {
  const UniqueScreenDc screen(::GetDC(nullptr));
  const UniqueMemoryDc memory(::CreateCompatibleDC(screen.get()));
  const UniqueBitmap bitmap(::CreateCompatibleBitmap(screen.get(), width, height));
  const HGDIOBJ previousBitmap = ::SelectObject(memory.get(), bitmap.get());
  const HGDIOBJ previousFont = ::SelectObject(memory.get(), font);
  RECT all{0, 0, width, height};
  const UniqueBrush white(::CreateSolidBrush(RGB(255, 255, 255)));
  ::FillRect(memory.get(), &all, white.get());
  ::SetTextColor(memory.get(), color);
  ::SetBkColor(memory.get(), RGB(255, 255, 255));
  ::DrawTextW(memory.get(), text.c_str(), static_cast<int>(text.size()), &all,
              DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
  ::SelectObject(memory.get(), previousFont);
  ::SelectObject(memory.get(), previousBitmap);
  return BitmapPixels(memory.get(), bitmap.get(), width, height);
}

// Whether the inked columns of `part` (drawn alone) stand in `shown`, with the first of them at
// column `at`; nearly every pixel the same.
bool Shows(const std::vector<RGBQUAD>& shown, int shownWidth, const std::vector<RGBQUAD>& part,
           int partWidth, int at) {
  const auto [first, last] = InkColumns(part, partWidth);
  if (first < 0 || at < 0 || at + (last - first) >= shownWidth) return false;
  const int height = static_cast<int>(part.size() / partWidth);
  size_t same = 0, all = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = first; x <= last; ++x) {
      const RGBQUAD& a = part[static_cast<size_t>(y) * partWidth + x];
      const RGBQUAD& b = shown[static_cast<size_t>(y) * shownWidth + at + (x - first)];
      ++all;
      if (std::abs(a.rgbRed - b.rgbRed) + std::abs(a.rgbGreen - b.rgbGreen) +
              std::abs(a.rgbBlue - b.rgbBlue) <
          48) {
        ++same;
      }
    }
  }
  return same * 100 >= all * 97;
}

}  // namespace

UpdaterUnderTest::PathLineLook UpdaterUnderTest::PathLine(int controlId, HFONT font, COLORREF color,
                                                          const std::wstring& start,
                                                          const std::wstring& end) {
  PathLineLook look;
  const HWND form = FindTopLevel(L"KTUpdateForm");
  const HWND line = form ? ::GetDlgItem(form, controlId) : nullptr;
  if (!line) return look;
  RECT client, rect;
  ::GetClientRect(form, &client);
  ::GetWindowRect(line, &rect);
  RECT inForm = rect;
  ::MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&inForm), 2);
  look.withinWindow = inForm.left >= 0 && inForm.right <= client.right;
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  const std::vector<RGBQUAD> shown = ScreenPixels(rect);
  const auto [first, last] = InkColumns(shown, width);
  if (first < 0) return look;
  // The two parts are drawn in a strip as wide as each needs.
  const auto widthOf = [&](const std::wstring& text) {
    const UniqueScreenDc screen(::GetDC(nullptr));
    const HGDIOBJ previous = ::SelectObject(screen.get(), font);
    SIZE size = {};
    ::GetTextExtentPoint32W(screen.get(), text.c_str(), static_cast<int>(text.size()), &size);
    ::SelectObject(screen.get(), previous);
    return static_cast<int>(size.cx) + 4;
  };
  const int startWidth = widthOf(start);
  const std::vector<RGBQUAD> startDrawn = Drawn(start, font, color, startWidth, height);
  look.startsWith = Shows(shown, width, startDrawn, startWidth, first);
  const int endWidth = widthOf(end);
  const std::vector<RGBQUAD> endDrawn = Drawn(end, font, color, endWidth, height);
  const auto [endFirst, endLast] = InkColumns(endDrawn, endWidth);
  look.endsWith = Shows(shown, width, endDrawn, endWidth, last - (endLast - endFirst));
  return look;
}

void UpdaterUnderTest::ClickRetry() {
  const HWND form = FindTopLevel(L"KTUpdateForm");
  if (form) ::PostMessageW(::GetDlgItem(form, control_ids::kbtnUpdate), BM_CLICK, 0, 0);
}

void UpdaterUnderTest::AnswerQuestion(int buttonId) {
  const HWND box = FindTopLevel(L"#32770");
  ASSERT_NE(box, nullptr) << "no question box";
  ::PostMessageW(::GetDlgItem(box, buttonId), BM_CLICK, 0, 0);
}

void UpdaterUnderTest::CloseWindow() {
  ::PostMessageW(FindTopLevel(L"KTUpdateForm"), WM_SYSCOMMAND, SC_CLOSE, 0);
}

void UpdaterUnderTest::RestoreWindow() {
  ::PostMessageW(FindTopLevel(L"KTUpdateForm"), WM_SYSCOMMAND, SC_RESTORE, 0);
}

std::optional<DWORD> UpdaterUnderTest::WaitForExit(std::chrono::milliseconds timeout) {
  const std::optional<DWORD> code = process_.WaitForExit(timeout);
  Look();
  return code;
}

bool UpdaterUnderTest::Kill() {
  const bool running = !process_.WaitForExit(std::chrono::milliseconds(0)).has_value();
  process_.Kill();
  return running;
}

std::string UpdaterUnderTest::Timeline() const {
  std::string text;
  for (const Entry& entry : timeline_) {
    char at[32];
    std::snprintf(at, sizeof(at), "%6lld ms  ", static_cast<long long>(entry.at.count()));
    text += at + entry.look.Describe() + "\n";
  }
  return text;
}

namespace {

// One reference to a COM object, released when it goes.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (object_) object_->Release();
  }
  T** put() { return &object_; }
  T* operator->() const { return object_; }
  T* get() const { return object_; }

 private:
  T* object_ = nullptr;
};

// Writes `bitmap` to `path` as a PNG file, with the system's own encoder (WIC). Returns the first
// failure, or S_OK.
HRESULT SavePng(HBITMAP bitmap, const std::wstring& path) {
  ComRef<IWICImagingFactory> factory;
  ComRef<IWICBitmap> source;
  ComRef<IWICStream> stream;
  ComRef<IWICBitmapEncoder> encoder;
  ComRef<IWICBitmapFrameEncode> frame;
  HRESULT result = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_PPV_ARGS(factory.put()));
  if (SUCCEEDED(result)) {
    result = factory->CreateBitmapFromHBITMAP(bitmap, nullptr, WICBitmapIgnoreAlpha, source.put());
  }
  if (SUCCEEDED(result)) result = factory->CreateStream(stream.put());
  if (SUCCEEDED(result)) result = stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE);
  if (SUCCEEDED(result)) {
    result = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put());
  }
  if (SUCCEEDED(result)) result = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
  if (SUCCEEDED(result)) result = encoder->CreateNewFrame(frame.put(), nullptr);
  if (SUCCEEDED(result)) result = frame->Initialize(nullptr);
  if (SUCCEEDED(result)) result = frame->WriteSource(source.get(), nullptr);
  if (SUCCEEDED(result)) result = frame->Commit();
  if (SUCCEEDED(result)) result = encoder->Commit();
  return result;
}

}  // namespace

void UpdaterUnderTest::Screenshot(const char* name, std::chrono::milliseconds settle) {
  wchar_t folder[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"KTUPDATE_SCREENSHOTS", folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  ::Sleep(static_cast<DWORD>(settle.count()));
  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  const UniqueScreenDc screen(::GetDC(nullptr));
  const UniqueMemoryDc memory(::CreateCompatibleDC(screen.get()));
  const UniqueBitmap bitmap(::CreateCompatibleBitmap(screen.get(), width, height));
  const HGDIOBJ previous = ::SelectObject(memory.get(), bitmap.get());
  ::BitBlt(memory.get(), 0, 0, width, height, screen.get(), 0, 0, SRCCOPY);
  ::SelectObject(memory.get(), previous);

  const std::wstring path =
      std::wstring(folder, length) + L"\\" + std::wstring(name, name + strlen(name)) + L".png";
  // COM for this thread, for as long as the encoder needs it; a thread that has it already keeps
  // it (S_FALSE also asks for the matching uninitialise).
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const HRESULT saved = SavePng(bitmap.get(), path);
  if (SUCCEEDED(com)) ::CoUninitialize();
  EXPECT_TRUE(SUCCEEDED(saved)) << "cannot save the screenshot " << name << ".png, HRESULT 0x"
                                << std::hex << static_cast<unsigned long>(saved);
}

}  // namespace ktupdate::testing
