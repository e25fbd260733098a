// The main program of a run over the real layer that is never running: its release wait ends at
// once, no other updater is at work, and a start is only recorded, never made.
#pragma once

#include <string>
#include <vector>

#include "engine/main_program.h"

namespace ktupdate::contract {

class RecordedStarts final : public MainProgram {
 public:
  bool IsTheUpdater(const std::wstring&) override { return false; }
  Turn WaitForTurn(const std::wstring&) override { return Turn::kTaken; }
  void EndTurn() override {}
  bool WaitFileWritable(const std::wstring&) override { return true; }
  bool IsInstalled(const std::wstring&, const std::wstring&) override { return false; }
  void Start(const std::wstring& mainPath) override { starts.push_back(mainPath); }
  std::vector<std::wstring> starts;
};

}  // namespace ktupdate::contract
