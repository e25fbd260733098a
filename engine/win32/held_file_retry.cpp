#include "engine/win32/held_file_retry.h"

namespace ktupdate {
namespace {

class Win32Clock final : public RetryClock {
 public:
  ULONGLONG Now() override { return ::GetTickCount64(); }
  void Sleep(DWORD milliseconds) override { ::Sleep(milliseconds); }
};

Win32Clock systemClock;

}  // namespace

RetryClock& SystemClock() { return systemClock; }

}  // namespace ktupdate
