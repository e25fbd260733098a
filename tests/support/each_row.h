// Case tables run row by row: a fatal assertion (ASSERT_...) in one row ends that row only, and
// the rows after it still run and report, so that a table whose first row fails shows every row
// that fails, not only the first.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace ktupdate::testing {

// Runs `check(row)` for each row of `rows` in order, each under a trace that names the row (its
// `what` where it has one, else its place in the table). `check` returns nothing, as a function
// with a fatal assertion must.
template <typename Rows, typename Check>
void ForEachRow(const Rows& rows, const Check& check) {
  int place = 0;
  for (const auto& row : rows) {
    ++place;
    std::string name = "row " + std::to_string(place);
    if constexpr (requires { row.what; }) name += ": " + std::string(row.what);
    const ::testing::ScopedTrace trace(__FILE__, __LINE__, name);
    check(row);
  }
}

}  // namespace ktupdate::testing
