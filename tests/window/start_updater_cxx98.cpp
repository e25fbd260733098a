// The host's helper compiled as C++98, the oldest C++ its header states.
#include "ktupdate/start_updater.h"

DWORD CheckPathFromCxx98(const wchar_t* path) { return KTUpdateCheckPath(path); }
