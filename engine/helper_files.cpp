#include "engine/helper_files.h"

namespace ktupdate {

std::wstring BackupPathFor(std::wstring_view mainPath) {
  return std::wstring(mainPath) + L".kttempfile";
}

std::wstring StagingPathFor(std::wstring_view mainPath) {
  return std::wstring(mainPath) + L".ktnewfile";
}

}  // namespace ktupdate
