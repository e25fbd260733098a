#include "app/process_mitigations.h"

#include <windows.h>

namespace ktupdate {
namespace {

// Looked up at run time: the calls exist from Windows 8 on, and the policies they take only on
// later versions, which refuse what they do not know.
using SetPolicyCall = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
using GetPolicyCall = BOOL(WINAPI*)(HANDLE, PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);

// The redirection-trust policy's number and layout, which older SDK headers lack.
constexpr auto kRedirectionTrustPolicy = static_cast<PROCESS_MITIGATION_POLICY>(16);
constexpr DWORD kEnforceRedirectionTrust = 0x1;

// Image-load policy flags, in the order of PROCESS_MITIGATION_IMAGE_LOAD_POLICY.
constexpr DWORD kNoRemoteImages = 0x1;
constexpr DWORD kNoLowMandatoryLabelImages = 0x2;
constexpr DWORD kPreferSystem32Images = 0x4;

template <typename Call>
Call KernelCall(const char* name) {
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  return kernel ? reinterpret_cast<Call>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)))
                : nullptr;
}

}  // namespace

MitigationsInForce EnableProcessMitigations() {
  const auto setPolicy = KernelCall<SetPolicyCall>("SetProcessMitigationPolicy");
  const auto getPolicy = KernelCall<GetPolicyCall>("GetProcessMitigationPolicy");
  if (setPolicy) {
    DWORD redirection = kEnforceRedirectionTrust;
    setPolicy(kRedirectionTrustPolicy, &redirection, sizeof(redirection));
    DWORD imageLoad = kNoRemoteImages | kNoLowMandatoryLabelImages | kPreferSystem32Images;
    setPolicy(ProcessImageLoadPolicy, &imageLoad, sizeof(imageLoad));
  }

  MitigationsInForce inForce;
  if (!getPolicy) return inForce;
  const HANDLE self = ::GetCurrentProcess();
  DWORD redirection = 0;
  DWORD imageLoad = 0;
  const bool redirectionRead =
      getPolicy(self, kRedirectionTrustPolicy, &redirection, sizeof(redirection));
  const bool imageLoadRead = getPolicy(self, ProcessImageLoadPolicy, &imageLoad, sizeof(imageLoad));
  inForce.readBack = redirectionRead || imageLoadRead;
  inForce.redirectionTrust = redirectionRead && (redirection & kEnforceRedirectionTrust) != 0;
  inForce.noRemoteImages = imageLoadRead && (imageLoad & kNoRemoteImages) != 0;
  inForce.noLowLabelImages = imageLoadRead && (imageLoad & kNoLowMandatoryLabelImages) != 0;
  inForce.preferSystem32 = imageLoadRead && (imageLoad & kPreferSystem32Images) != 0;
  return inForce;
}

}  // namespace ktupdate
