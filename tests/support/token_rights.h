// What a process token lets its programs do, said in one line that a fixture records and a test
// compares: whether the administrators group counts for it, which privileges it holds, and its
// integrity level; and, in another line, the default security it gives the objects they make.
// Shared by the recording_main fixture and the tests that read its records.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <memory>
#include <string>

namespace ktupdate::testing {

// "administrators=enabled|deny-only|absent privileges=NAME,NAME... integrity=RID", the
// privileges in the token's order, the integrity as the label's last sub-authority (8192 for
// medium, 12288 for high), or "integrity=?" when the system keeps none.
// A token's information of one class; empty when it cannot be read.
inline std::unique_ptr<ULONGLONG[]> ReadTokenInformation(HANDLE token,
                                                         TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  std::unique_ptr<ULONGLONG[]> buffer(new ULONGLONG[size / sizeof(ULONGLONG) + 1]);
  if (size == 0 || !::GetTokenInformation(token, kind, buffer.get(), size, &size)) buffer.reset();
  return buffer;
}

// "S-1-..." for a SID, "?" when it cannot be said.
inline std::wstring SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !::ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring said(text);
  ::LocalFree(text);
  return said;
}

inline std::wstring RightsOf(HANDLE token) {
  const auto read = [&](TOKEN_INFORMATION_CLASS kind) { return ReadTokenInformation(token, kind); };
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof(administrators);
  ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize);
  std::wstring rights = L"administrators=absent";
  if (const auto groups = read(TokenGroups)) {
    const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.get());
    for (DWORD i = 0; i < list->GroupCount; ++i) {
      if (!::EqualSid(list->Groups[i].Sid, administrators)) continue;
      const DWORD attributes = list->Groups[i].Attributes;
      rights = (attributes & SE_GROUP_USE_FOR_DENY_ONLY) ? L"administrators=deny-only"
               : (attributes & SE_GROUP_ENABLED)         ? L"administrators=enabled"
                                                         : L"administrators=disabled";
    }
  }
  rights += L" privileges=";
  if (const auto privileges = read(TokenPrivileges)) {
    const auto* list = reinterpret_cast<const TOKEN_PRIVILEGES*>(privileges.get());
    for (DWORD i = 0; i < list->PrivilegeCount; ++i) {
      wchar_t name[64];
      DWORD length = 64;
      LUID luid = list->Privileges[i].Luid;
      if (::LookupPrivilegeNameW(nullptr, &luid, name, &length)) {
        rights += (i > 0 ? L"," : L"") + std::wstring(name, length);
      }
    }
  }
  rights += L" integrity=";
  if (const auto label = read(TokenIntegrityLevel)) {
    const PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.get())->Label.Sid;
    rights += std::to_wstring(*::GetSidSubAuthority(sid, *::GetSidSubAuthorityCount(sid) - 1));
  } else {
    rights += L"?";
  }
  return rights;
}

// "owner=SID dacl=SID:MASK,SID:MASK..." for the token's default owner and default DACL (each ACE's
// SID and access mask in hexadecimal, in the ACL's order; "dacl=none" for no default DACL).
inline std::wstring DefaultSecurityOf(HANDLE token) {
  std::wstring security = L"owner=";
  if (const auto owner = ReadTokenInformation(token, TokenOwner)) {
    security += SidText(reinterpret_cast<const TOKEN_OWNER*>(owner.get())->Owner);
  } else {
    security += L"?";
  }
  security += L" dacl=";
  const auto dacl = ReadTokenInformation(token, TokenDefaultDacl);
  const ACL* acl =
      dacl ? reinterpret_cast<const TOKEN_DEFAULT_DACL*>(dacl.get())->DefaultDacl : nullptr;
  if (!acl) return security + L"none";
  for (WORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(const_cast<ACL*>(acl), i, &ace)) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    wchar_t mask[16];
    ::wsprintfW(mask, L"%lx", allowed->Mask);
    security +=
        (i > 0 ? L"," : L"") + SidText(const_cast<DWORD*>(&allowed->SidStart)) + L":" + mask;
  }
  return security;
}

}  // namespace ktupdate::testing
