#include "forms/form.h"

#include "forms/application.h"
#include "forms/controls.h"

namespace forms {

ktupdate::UniqueFont CreateFormFont(const FontSettings& font) {
  return ktupdate::UniqueFont(::CreateFontW(
      font.height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
      CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, font.face.c_str()));
}

Form::Form(Application& application, const FormSettings& settings)
    : application_(application),
      settings_(settings),
      font_(CreateFormFont(settings.font)),
      background_(::CreateSolidBrush(settings.color)) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  // Every form of a class is registered anew; all but the first registration fail, harmlessly,
  // as the class exists.
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = &Form::WindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = ::LoadIconW(instance, L"MAINICON");
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = settings.windowClass;
  ::RegisterClassExW(&windowClass);
  // Created hidden; the application shows it once the show event has run.
  ::CreateWindowExW(WS_EX_APPWINDOW, settings.windowClass, settings.caption.c_str(),
                    WS_OVERLAPPEDWINDOW, settings.left, settings.top, settings.width,
                    settings.height, nullptr, nullptr, instance, this);
}

Form::~Form() = default;

bool Form::Created() const {
  if (!window_) return false;
  for (const Control* control : controls_) {
    if (!control->Handle()) return false;
  }
  return true;
}

LRESULT CALLBACK Form::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* form = static_cast<Form*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    form->window_.reset(window);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<Form*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!form) return ::DefWindowProcW(window, message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    form->window_.release();
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
  return form->HandleMessage(message, wParam, lParam);
}

// Routes each message to its handler; a control's message goes to the control that has its
// identifier. Whatever a handler leaves to the system goes to DefWindowProcW.
LRESULT Form::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_ERASEBKGND:
      return EraseBackground(reinterpret_cast<HDC>(wParam));
    case WM_CTLCOLORSTATIC:
      return ColorStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
    case WM_COMMAND:
      if (Command(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam))) return 0;
      break;
    case DM_GETDEFID:
      return DefaultButtonId();
    case DM_SETDEFID:
      // The dialog keys may ask a plain window to move its default to the button the focus moved
      // to; the form's default button is the one the program chose, and stays.
      return TRUE;
    case WM_TIMER:
      TimerFired(wParam);
      return 0;
    case WM_SIZE:
      Resized(wParam);
      break;
    case WM_ACTIVATE:
      if (Activated(LOWORD(wParam), HIWORD(wParam) != 0)) return 0;
      break;
    case WM_ACTIVATEAPP:
      if (onActivateApp) onActivateApp(wParam != FALSE);
      break;
    case WM_CLOSE:
      CloseRequested();
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(Handle(), message, wParam, lParam);
}

Control* Form::ControlWithId(int id) const {
  for (Control* control : controls_) {
    if (control->Id() == id) return control;
  }
  return nullptr;
}

LRESULT Form::EraseBackground(HDC dc) {
  RECT client;
  ::GetClientRect(Handle(), &client);
  ::FillRect(dc, &client, background_.get());
  return 1;
}

LRESULT Form::ColorStatic(HDC dc, HWND label) {
  if (const Control* control = ControlWithId(::GetDlgCtrlID(label))) {
    ::SetTextColor(dc, control->TextColor());
  }
  ::SetBkColor(dc, settings_.color);
  return reinterpret_cast<LRESULT>(background_.get());
}

bool Form::Command(int id, int notification, HWND from) {
  // IDOK and IDCANCEL from the dialog keys come with no control: they click nothing, whatever
  // identifier they carry, and go on to the default handling, which ignores them.
  if (notification != BN_CLICKED || from == nullptr) return false;
  // Nor does a click on a control that is hidden or disabled.
  Control* control = ControlWithId(id);
  if (control && ::IsWindowVisible(control->Handle()) && ::IsWindowEnabled(control->Handle())) {
    control->Clicked();
  }
  return true;
}

void Form::TimerFired(UINT_PTR id) {
  for (Timer* timer : timers_) {
    if (timer->id_ == id && timer->enabled_ && timer->onTimer_) timer->onTimer_();
  }
}

void Form::Resized(WPARAM kind) {
  if (kind == SIZE_MINIMIZED) return;
  // A form that started minimised is first shown when it is first restored.
  if (showPending_) {
    showPending_ = false;
    FireShowOnce();
  }
  for (Control* control : controls_) control->FormResized();
}

bool Form::Activated(WORD state, bool minimised) {
  // The form keeps its focused control across a deactivation, as a dialog does: the question
  // box, or another program, takes the focus away, and the activation brings it back. A control
  // that cannot take it now (disabled) gets it when it is enabled again.
  if (state == WA_INACTIVE) {
    const HWND focus = ::GetFocus();
    if (focus && ::IsChild(Handle(), focus)) focusedControl_ = focus;
    return false;
  }
  if (minimised || !CanTakeFocus(focusedControl_)) return false;
  ::SetFocus(focusedControl_);
  return true;
}

void Form::CloseRequested() {
  // Closing the main form ends the program; the form itself goes when the loop has ended.
  if (application_.Handle() == Handle()) application_.Terminate();
}

bool Form::CanTakeFocus(HWND control) const {
  return control && ::IsChild(Handle(), control) && ::IsWindowVisible(control) &&
         ::IsWindowEnabled(control);
}

void Form::FocusControl(HWND control) {
  focusedControl_ = control;
  ::SetFocus(control);
}

void Form::ControlEnabled(HWND control) {
  // Only within the active form: the focus never activates the form by this.
  const HWND focus = ::GetFocus();
  if (control == focusedControl_ && ::GetActiveWindow() == Handle() &&
      (!focus || focus == Handle())) {
    ::SetFocus(control);
  }
}

LRESULT Form::DefaultButtonId() const {
  if (!defaultButton_) return 0;
  const HWND button = defaultButton_->Handle();
  if (!::IsWindowVisible(button) || !::IsWindowEnabled(button)) return 0;
  return MAKELRESULT(::GetDlgCtrlID(button), DC_HASDEFID);
}

void Form::FireShowOnce() {
  if (shown_) return;
  shown_ = true;
  if (onShow) onShow();
}

void Form::CentreOnDesktop() {
  RECT frame;
  ::GetWindowRect(Handle(), &frame);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  const int left = (::GetSystemMetrics(SM_CXVIRTUALSCREEN) - width) / 2;
  const int top = (::GetSystemMetrics(SM_CYVIRTUALSCREEN) - height) / 2;
  ::SetWindowPos(Handle(), nullptr, left > 0 ? left : 0, top > 0 ? top : 0, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Form::ShowFirstTime(int showCommand) {
  const bool minimised = showCommand == SW_SHOWMINNOACTIVE || showCommand == SW_SHOWMINIMIZED ||
                         showCommand == SW_MINIMIZE || showCommand == SW_FORCEMINIMIZE;
  if (!minimised) FireShowOnce();
  if (settings_.centreOnDesktop) CentreOnDesktop();
  showPending_ = minimised;
  ::ShowWindow(Handle(), showCommand);
  ::UpdateWindow(Handle());
}

void Form::ShowAndRaise() {
  ::ShowWindow(Handle(), SW_SHOW);
  ::BringWindowToTop(Handle());
}

void Form::Close() { ::SendMessageW(Handle(), WM_CLOSE, 0, 0); }

}  // namespace forms
