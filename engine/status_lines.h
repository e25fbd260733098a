// What the engine needs of the window: the three lines it writes. Setting a line replaces its
// whole text; the text reaches the screen the next time the window handles its messages. The
// status texts it writes stand with every other text a person sees, in resources/texts.h.
#pragma once

#include <string_view>

namespace ktupdate {

class StatusLines {
 public:
  virtual void SetStatus(std::wstring_view text) = 0;    // the status line
  virtual void SetMainPath(std::wstring_view text) = 0;  // the main-path line
  virtual void SetNewPath(std::wstring_view text) = 0;   // the new-path line

 protected:
  ~StatusLines() = default;
};

}  // namespace ktupdate
