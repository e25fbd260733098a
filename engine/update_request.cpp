#include "engine/update_request.h"

#include "engine/command_line.h"
#include "engine/path_rules.h"

namespace ktupdate {

NewFileKind NewFileKindOf(std::wstring_view newPath) {
  const std::wstring extension = LowerAscii(ExtensionOf(newPath));
  if (extension == L".temp") return NewFileKind::kReplacement;
  if (extension == L".zip") return NewFileKind::kArchive;
  return NewFileKind::kOther;
}

UpdateRequest ReadUpdateRequest(std::wstring_view commandLine, int argCount) {
  UpdateRequest request;
  if (argCount > 0) request.mainPath = TrimSpaceAndControls(ArgumentAt(commandLine, 1));
  if (argCount > 1) request.newPath = TrimSpaceAndControls(ArgumentAt(commandLine, 2));
  return request;
}

}  // namespace ktupdate
