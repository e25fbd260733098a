// The defences the updater asks for at start-up, asked for in this test process the same way.
#include "app/process_mitigations.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/test_files.h"

namespace ktupdate {
namespace {

DWORD WindowsBuild() {
  using GetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto getVersion = reinterpret_cast<GetVersionCall>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof(version);
  return getVersion && getVersion(&version) == 0 ? version.dwBuildNumber : 0;
}

TEST(ProcessMitigations, AreInForceWhereTheSystemHasThem) {
  const MitigationsInForce inForce = EnableProcessMitigations();
  std::printf(
      "note: read back %d; links of non-administrators refused %d, no remote images %d, no "
      "low-label images %d, system folder first %d\n",
      inForce.readBack, inForce.redirectionTrust, inForce.noRemoteImages, inForce.noLowLabelImages,
      inForce.preferSystem32);
  // Asking again changes nothing: the start-up request is safe to repeat.
  const MitigationsInForce again = EnableProcessMitigations();
  EXPECT_EQ(again.redirectionTrust, inForce.redirectionTrust);
  EXPECT_EQ(again.noRemoteImages, inForce.noRemoteImages);
  // Wine accepts the requests but neither enforces nor reports the policies.
  if (testing::RunsUnderWine()) {
    GTEST_SKIP() << "Wine accepts the policies but neither enforces nor reports them";
  }
  const DWORD build = WindowsBuild();
  if (build >= 10240) {  // Windows 10: the image-load policy
    EXPECT_TRUE(inForce.readBack);
    EXPECT_TRUE(inForce.noRemoteImages);
    EXPECT_TRUE(inForce.noLowLabelImages);
  }
  if (build >= 14393) {  // Windows 10 1607: its system-folder-first flag
    EXPECT_TRUE(inForce.preferSystem32);
  }
  if (build >= 22621) {  // Windows 11 22H2: the redirection-trust policy
    EXPECT_TRUE(inForce.redirectionTrust);
  }
}

}  // namespace
}  // namespace ktupdate
