// Child controls of a form: real child windows, so that their texts are visible to other
// processes and to screen readers.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/unique_handle.h"
#include "forms/form.h"

namespace forms {

struct ControlSettings {
  int left, top, width, height;
  std::wstring caption;
  const FontSettings* font;  // nullptr: the form's font
  int id;                    // the control's identifier within its form (GetDlgCtrlID)
};

class Control {
 public:
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  virtual ~Control();

  HWND Handle() const { return window_.get(); }
  // Its identifier within the form, by which the form routes its messages to it.
  int Id() const { return id_; }
  COLORREF TextColor() const { return textColor_; }
  std::wstring Caption() const;

 protected:
  Control(Form& form, const wchar_t* windowClass, DWORD style, const ControlSettings& settings);
  Form& form_;

 private:
  friend class Form;
  virtual void Clicked() {}
  // The form's client area changed size (not for a minimise).
  virtual void FormResized() {}

  int id_;
  ktupdate::UniqueFont ownFont_;
  COLORREF textColor_;
  ktupdate::UniqueWindow window_;
};

// A line of text that sizes itself to its text in its own font, growing to the right from its
// left edge; an empty caption measures as one space.
class Label : public Control {
 public:
  enum class Overflow {
    kClip,          // a text wider than the form runs past its edge
    kPathEllipsis,  // the line ends a margin before the form's right edge (the margin is its
                    // left edge); a path too long for it is shortened in the middle with "...",
                    // as the system shortens paths, so that the file name stays in view
  };
  Label(Form& form, const ControlSettings& settings, Overflow overflow = Overflow::kClip);
  // Replaces the whole text; it reaches the screen when the window next handles its messages.
  // The text is kept whole, whatever part of it is shown.
  void SetCaption(std::wstring_view text);

 private:
  void FitToText();
  void FormResized() override;

  Overflow overflow_;
};

class Button : public Control {
 public:
  enum class Kind {
    kPush,
    kDefault,  // the form's default push button: Enter presses it wherever the focus is on the
               // form, while it is shown and enabled, as in a dialog
  };
  Button(Form& form, const ControlSettings& settings, bool visible, Kind kind);
  ~Button() override;
  std::function<void()> onClick;

  void Show() { ::ShowWindow(Handle(), SW_SHOW); }
  void Hide() { ::ShowWindow(Handle(), SW_HIDE); }
  void Enable();
  void Disable() { ::EnableWindow(Handle(), FALSE); }
  void Focus();

 private:
  void Clicked() override;
};

// A timer of the form: fires every interval while on. Setting an unchanged value does nothing; a
// new interval, or switching on, restarts the period.
class Timer {
 public:
  Timer(Form& form, UINT intervalMs, std::function<void()> onTimer);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  void SetInterval(UINT intervalMs);
  void SetEnabled(bool enabled);

 private:
  friend class Form;
  void Start();

  Form& form_;
  UINT_PTR id_;
  UINT interval_;
  bool enabled_ = false;
  std::function<void()> onTimer_;
};

}  // namespace forms
