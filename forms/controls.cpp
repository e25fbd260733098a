#include "forms/controls.h"

#include <algorithm>

#include "forms/application.h"

namespace forms {

Control::Control(Form& form, const wchar_t* windowClass, DWORD style,
                 const ControlSettings& settings)
    : form_(form),
      id_(settings.id),
      ownFont_(settings.font ? CreateFormFont(*settings.font) : ktupdate::UniqueFont()),
      textColor_(settings.font ? settings.font->color : form.FontSetting().color),
      window_(::CreateWindowExW(0, windowClass, settings.caption.c_str(), WS_CHILD | style,
                                settings.left, settings.top, settings.width, settings.height,
                                form.Handle(),
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(settings.id)),
                                ::GetModuleHandleW(nullptr), nullptr)) {
  ::SendMessageW(Handle(), WM_SETFONT,
                 reinterpret_cast<WPARAM>(ownFont_ ? ownFont_.get() : form.Font()), FALSE);
  form_.controls_.push_back(this);
}

Control::~Control() {
  std::erase(form_.controls_, this);
  window_.reset();  // before the font it draws with
}

std::wstring Control::Caption() const {
  std::wstring text(::GetWindowTextLengthW(Handle()) + 1, L'\0');
  text.resize(::GetWindowTextW(Handle(), text.data(), static_cast<int>(text.size())));
  return text;
}

Label::Label(Form& form, const ControlSettings& settings, Overflow overflow)
    : Control(form, L"STATIC",
              WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX |
                  (overflow == Overflow::kPathEllipsis ? SS_PATHELLIPSIS : 0),
              settings),
      overflow_(overflow) {
  FitToText();
}

void Label::SetCaption(std::wstring_view text) {
  const std::wstring caption(text);
  const HWND parent = ::GetParent(Handle());
  RECT before;
  ::GetWindowRect(Handle(), &before);
  ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&before), 2);
  // A STATIC control paints its new text at once, in its old size: a longer text would stay
  // clipped on the screen until the next paint, which during a replacement is long in coming.
  // With redrawing off, the text and the size change unseen; both areas are then invalidated and
  // the whole text is painted the next time the window handles its messages.
  ::SendMessageW(Handle(), WM_SETREDRAW, FALSE, 0);
  ::SetWindowTextW(Handle(), caption.c_str());
  FitToText();
  ::SendMessageW(Handle(), WM_SETREDRAW, TRUE, 0);
  RECT after;
  ::GetWindowRect(Handle(), &after);
  ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&after), 2);
  RECT both;
  ::UnionRect(&both, &before, &after);
  // The parent erases what a shorter text no longer covers; the label paints its own text.
  ::RedrawWindow(parent, &both, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void Label::FitToText() {
  std::wstring text = Caption();
  if (text.empty()) text = L" ";
  const HDC dc = ::GetDC(Handle());
  const HGDIOBJ previous =
      ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(Handle(), WM_GETFONT, 0, 0)));
  SIZE size = {};
  ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  ::SelectObject(dc, previous);
  ::ReleaseDC(Handle(), dc);
  if (overflow_ == Overflow::kPathEllipsis) {
    const HWND parent = ::GetParent(Handle());
    RECT client;
    RECT own;
    ::GetClientRect(parent, &client);
    ::GetWindowRect(Handle(), &own);
    ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&own), 2);
    const LONG room = client.right - 2 * own.left;
    if (size.cx > room) size.cx = room > 0 ? room : 0;
  }
  ::SetWindowPos(Handle(), nullptr, 0, 0, size.cx, size.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW);
}

void Label::FormResized() {
  if (overflow_ != Overflow::kPathEllipsis) return;
  // The shortened text depends on the room: the whole line is painted again.
  FitToText();
  ::InvalidateRect(Handle(), nullptr, TRUE);
}

// The dialog keys of the message loop press the focused button on Enter when it has the default
// style, and the form's default button otherwise (DM_GETDEFID). They take the default style from
// every button when Tab moves the focus, and give it back to the one the form names as default.
Button::Button(Form& form, const ControlSettings& settings, bool visible, Kind kind)
    : Control(form, L"BUTTON",
              (visible ? WS_VISIBLE : 0) | WS_TABSTOP |
                  (kind == Kind::kDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON),
              settings) {
  if (kind == Kind::kDefault) form_.defaultButton_ = this;
}

Button::~Button() {
  if (form_.defaultButton_ == this) form_.defaultButton_ = nullptr;
}

void Button::Enable() {
  ::EnableWindow(Handle(), TRUE);
  form_.ControlEnabled(Handle());
}

void Button::Focus() { form_.FocusControl(Handle()); }

void Button::Clicked() {
  if (onClick) onClick();
}

namespace {

UINT_PTR NextTimerId() {
  static UINT_PTR last = 0;
  return ++last;
}

}  // namespace

Timer::Timer(Form& form, UINT intervalMs, std::function<void()> onTimer)
    : form_(form), id_(NextTimerId()), interval_(intervalMs), onTimer_(std::move(onTimer)) {
  form_.timers_.push_back(this);
}

Timer::~Timer() {
  SetEnabled(false);
  std::erase(form_.timers_, this);
}

void Timer::Start() {
  // SetTimer on an existing id restarts its period.
  if (!::SetTimer(form_.Handle(), id_, interval_, nullptr)) {
    enabled_ = false;
    form_.application_.ShowError(form_.application_.Errors().noTimer);
  }
}

void Timer::SetInterval(UINT intervalMs) {
  if (intervalMs == interval_) return;
  interval_ = intervalMs;
  if (enabled_) Start();
}

void Timer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (enabled_) {
    Start();
  } else {
    ::KillTimer(form_.Handle(), id_);
  }
}

}  // namespace forms
