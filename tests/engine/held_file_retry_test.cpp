#include "engine/win32/held_file_retry.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/unique_handle.h"

namespace ktupdate {
namespace {

// A clock that only moves when the retry sleeps, and records each sleep.
class FakeClock final : public RetryClock {
 public:
  ULONGLONG Now() override { return now_; }
  void Sleep(DWORD milliseconds) override {
    sleeps.push_back(milliseconds);
    now_ += milliseconds;
  }
  std::vector<DWORD> sleeps;

 private:
  ULONGLONG now_ = 1'000'000;
};

// The waits between the tries of a step that never succeeds: doubling from 10 ms to 250 ms, then
// 250 ms while one more fits before 3 s from the first try.
const std::vector<DWORD> kWaitsUntilTheDeadline = {10,  20,  40,  80,  160, 250, 250, 250,
                                                   250, 250, 250, 250, 250, 250, 250};

struct RetryCase {
  const char* name;
  DWORD error;   // what every try fails with
  bool retried;  // whether the step is tried until the deadline, or once
};

class HeldFileRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(HeldFileRetry, RetriesOnlyWhatAReaderCausesUntilTheDeadline) {
  FakeClock clock;
  int tries = 0;
  const DWORD error = RetriedWhileHeld(
      [&] {
        ++tries;
        return GetParam().error;
      },
      clock);
  EXPECT_EQ(error, GetParam().error);
  const std::vector<DWORD> waits =
      GetParam().retried ? kWaitsUntilTheDeadline : std::vector<DWORD>{};
  EXPECT_EQ(clock.sleeps, waits);
  EXPECT_EQ(tries, static_cast<int>(waits.size()) + 1);
  ULONGLONG waited = 0;
  for (const DWORD wait : clock.sleeps) waited += wait;
  EXPECT_LE(waited, kHeldFilePatience);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, HeldFileRetry,
    ::testing::Values(
        RetryCase{.name = "SharingViolation", .error = ERROR_SHARING_VIOLATION, .retried = true},
        RetryCase{.name = "LockViolation", .error = ERROR_LOCK_VIOLATION, .retried = true},
        RetryCase{.name = "AccessDenied", .error = ERROR_ACCESS_DENIED, .retried = true},
        RetryCase{.name = "NotFound", .error = ERROR_FILE_NOT_FOUND, .retried = false},
        RetryCase{.name = "PathNotFound", .error = ERROR_PATH_NOT_FOUND, .retried = false},
        RetryCase{.name = "BadFileType", .error = ERROR_BAD_FILE_TYPE, .retried = false},
        RetryCase{.name = "AlreadyExists", .error = ERROR_ALREADY_EXISTS, .retried = false},
        RetryCase{.name = "ReadOnly", .error = ERROR_FILE_READ_ONLY, .retried = false}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

// A try that succeeds after some held ones ends the retry with success and no further wait; one
// that fails otherwise after held ones ends it with its own error.
TEST(HeldFileRetryEnd, StopsAtTheFirstTryThatIsNotHeld) {
  struct {
    const char* name;
    DWORD last;
  } const cases[] = {{.name = "success", .last = ERROR_SUCCESS},
                     {.name = "not found", .last = ERROR_FILE_NOT_FOUND}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const std::vector<DWORD> errors = {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED,
                                       ERROR_LOCK_VIOLATION, c.last};
    size_t tries = 0;
    EXPECT_EQ(RetriedWhileHeld([&] { return errors[tries++]; }, clock), c.last);
    EXPECT_EQ(tries, errors.size());
    EXPECT_EQ(clock.sleeps, (std::vector<DWORD>{10, 20, 40}));
  }
}

// The release of a handle that fails (here a handle value that names nothing) sets its own error;
// the owner keeps the error the step had before.
TEST(UniqueHandleReset, KeepsTheLastError) {
  UniqueKernelHandle handle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7ff0)));
  ::SetLastError(ERROR_SHARING_VIOLATION);
  handle.reset();
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

}  // namespace
}  // namespace ktupdate
