// The main program's contract (engine/main_program.h), written once against a world
// (tests/contract/world.h) and instantiated for the real machine and for the simulation: what a
// start leaves holding the main file, and what the release wait ends and holds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/main_program.h"
#include "tests/contract/file_system_contract.h"

namespace ktupdate::contract {

template <typename World>
class MainProgramContract : public ::testing::Test {
 protected:
  World world;
};

TYPED_TEST_SUITE_P(MainProgramContract);

// Whether `runs` holds within a generous bound, looked at again every few milliseconds.
template <typename Condition>
bool HoldsSoon(Condition runs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!runs()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The started program runs from its file: while it runs, nobody may delete the file; once it has
// exited, they may. (Windows refuses to write it too; Wine lets an open that shares everything
// write a running program's file, so writing is not asked here.)
TYPED_TEST_P(MainProgramContract, AStartedProgramHoldsItsFileUntilItExits) {
  this->world.PutProgram(L"main.exe");
  const std::string contents = this->world.Contents(L"main.exe").value_or("");
  this->world.program().Start(this->world.Path(L"main.exe"));
  // The real start is not waited for: the program is found running before the file is tried.
  ASSERT_TRUE(HoldsSoon([&] { return this->world.ProgramRuns(L"main.exe"); }))
      << "the started program never ran";
  EXPECT_FALSE(this->world.OtherDeletes(L"main.exe"));
  EXPECT_EQ(this->world.Contents(L"main.exe"), contents);
  this->world.EndPrograms();
  EXPECT_TRUE(this->world.OtherDeletes(L"main.exe"));
}

// The wait returns once the program holding the file has exited by itself, or at once when
// nothing holds it or no file stands there; when it returns it holds nothing: the file can be
// deleted right away.
TYPED_TEST_P(MainProgramContract, TheReleaseWaitReturnsOnceTheProgramHasExitedAndHoldsNothing) {
  MainProgram& program = this->world.program();
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "a program that exits soon runs from the file" : "nothing holds it");
    this->world.PutProgram(L"main.exe");
    {
      auto exiting = running ? Hold(this->world, L"main.exe", kAProgramThatExits)
                             : typename TypeParam::Holder();
      EXPECT_TRUE(program.WaitFileWritable(this->world.Path(L"main.exe")));
    }
    EXPECT_TRUE(this->world.OtherDeletes(L"main.exe"));
  }
  EXPECT_TRUE(program.WaitFileWritable(this->world.Path(L"missing.exe")));
}

REGISTER_TYPED_TEST_SUITE_P(MainProgramContract, AStartedProgramHoldsItsFileUntilItExits,
                            TheReleaseWaitReturnsOnceTheProgramHasExitedAndHoldsNothing);

}  // namespace ktupdate::contract
