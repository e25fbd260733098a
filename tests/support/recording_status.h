#pragma once

#include <string>
#include <vector>

#include "engine/status_lines.h"

namespace ktupdate::testing {

// Status lines that remember every text written to them.
class RecordingStatus : public StatusLines {
 public:
  void SetStatus(std::wstring_view text) override { statuses.emplace_back(text); }
  void SetMainPath(std::wstring_view text) override { mainPath = text; }
  void SetNewPath(std::wstring_view text) override { newPath = text; }

  std::vector<std::wstring> statuses;
  std::wstring mainPath;
  std::wstring newPath;
};

}  // namespace ktupdate::testing
