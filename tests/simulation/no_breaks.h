// The check every enumeration test makes of its figures: the figures line printed (tools/test
// shows it in its own output), no invariant broken, every starting state enumerated. GoogleTest's,
// so apart from fault_space.h, which the fuzz target links too.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/simulation/fault_space.h"

namespace ktupdate::simulation {

// `reach`: what the line ends with, in brackets (the build, or the reach).
inline void ExpectNoBreaks(const Figures& figures, const char* reach) {
  std::printf("%s (%s)\n", FiguresLine(figures).c_str(), reach);
  std::fflush(stdout);
  EXPECT_EQ(figures.breaks, 0);
  for (const std::string& found : figures.firstBreaks) ADD_FAILURE() << found;
  EXPECT_EQ(figures.states, static_cast<int>(StartingStates().size()));
}

}  // namespace ktupdate::simulation
