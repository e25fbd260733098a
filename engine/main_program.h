// What an update run needs of the main program beyond its file: to wait until it lets go of it,
// and to start it again. The real one is engine/win32/program_start.h. Portable.
#pragma once

#include <string>

namespace ktupdate {

class MainProgram {
 public:
  // Holds the run until the program has let go of its file (see WaitFileWritable). False when a
  // quit request arrived meanwhile.
  virtual bool WaitUntilReleased(const std::wstring& mainPath) = 0;
  // Starts it again; whether it started is not looked at.
  virtual void Start(const std::wstring& mainPath) = 0;

 protected:
  ~MainProgram() = default;
};

}  // namespace ktupdate
