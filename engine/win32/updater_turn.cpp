#include "engine/win32/updater_turn.h"

#include <aclapi.h>

#include <cstdint>
#include <optional>

#include "engine/disk_file_path.h"
#include "engine/win32/named_entry.h"
#include "engine/win32/release_wait.h"
#include "engine/win32/system_paths.h"

namespace ktupdate {
namespace {

constexpr wchar_t kNamespace[] = L"KTUpdate";

void AppendHex(std::wstring& text, std::uint64_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    text.push_back(L"0123456789abcdef"[(value >> shift) & 15]);
}

// A security descriptor that the administrators group owns and that grants the administrators
// group and the system everything, and nobody else anything.
class AdministratorsOnly {
 public:
  bool Make() {
    DWORD size = sizeof(administrators_);
    DWORD systemSize = sizeof(system_);
    ACL* acl = reinterpret_cast<ACL*>(acl_);
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators_, &size) ||
        !::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &systemSize) ||
        !::InitializeAcl(acl, sizeof(acl_), ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, administrators_) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system_) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&descriptor_, administrators_, FALSE) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
      return false;
    }
    attributes_ = {sizeof(attributes_), &descriptor_, FALSE};
    return true;
  }
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }
  PSID Administrators() { return administrators_; }

 private:
  BYTE administrators_[SECURITY_MAX_SID_SIZE];
  BYTE system_[SECURITY_MAX_SID_SIZE];
  ULONGLONG acl_[(sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)) /
                     sizeof(ULONGLONG) +
                 1];
  SECURITY_DESCRIPTOR descriptor_;
  SECURITY_ATTRIBUTES attributes_;
};

// The private namespace of the turns, made or opened; empty where the system offers none.
HANDLE OpenTurnNamespace(AdministratorsOnly& security) {
  HANDLE boundary = ::CreateBoundaryDescriptorW(kNamespace, 0);
  if (!boundary) return nullptr;
  HANDLE made = nullptr;
  // Only a process whose token holds the administrators group can make a namespace with this
  // boundary, and only one the namespace's own security admits can open it.
  if (::AddSIDToBoundaryDescriptor(&boundary, security.Administrators())) {
    made = ::CreatePrivateNamespaceW(security.Attributes(), boundary, kNamespace);
    if (!made && ::GetLastError() == ERROR_ALREADY_EXISTS) {
      made = ::OpenPrivateNamespaceW(boundary, kNamespace);
    }
  }
  ::DeleteBoundaryDescriptor(boundary);
  return made;
}

// Whether the administrators group or the system owns the object: a process that is not elevated
// can make an object owned only by its user.
bool OwnedByAdministrators(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool administrators = owner && (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                        ::IsWellKnownSid(owner, WinLocalSystemSid));
  ::LocalFree(descriptor);
  return administrators;
}

// An abandoned mutex is a turn whose updater ended without giving it back: it is this one's now.
bool TakeNow(const void* mutex) {
  const DWORD result = ::WaitForSingleObject(*static_cast<const HANDLE*>(mutex), 0);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

// The key of a file, or of a name in a folder, from the identity of the file or the folder.
void AppendIdentity(std::wstring& key, const FileIdentity& identity) {
  AppendHex(key, identity.volume, 8);
  key += L"-";
  AppendHex(key, (std::uint64_t{identity.indexHigh} << 32) | identity.indexLow, 16);
}

std::wstring KeyFor(const DiskFilePath& mainPath) {
  FileIdentity identity;
  std::wstring key;
  if (const UniqueFile main = OpenForIdentity(mainPath)) {
    // A folder (the open follows links: or a link to one) is no main file, and has no turn.
    if (!IsDiskFile(main.get(), Links::kRefused) || !IdentityOf(main.get(), identity)) return {};
    key = L"file-";
  } else {
    // Only a main file that is not there is keyed by its folder: one that could not be opened
    // for another reason is there, and its folder would make another key than the file's.
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return {};
    std::optional<DiskFilePath> full;
    if (FullPathOf(mainPath, full) != ERROR_SUCCESS) return {};
    const std::optional<DiskFilePath> folder = full->Folder();
    const size_t name = full->Text().find_last_of(L"\\/") + 1;
    if (!folder || name == full->Text().size()) return {};
    const UniqueFile opened = OpenForIdentity(*folder);
    if (!opened || !IdentityOf(opened.get(), identity)) return {};
    // The name as the file system compares it, hashed (FNV-1a over its UTF-16 code units): an
    // object's name takes no backslash, and a long name would pass its limit.
    std::wstring upper = full->Text().substr(name);
    ::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    std::uint64_t hash = 14695981039346656037ull;
    for (const wchar_t c : upper) hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
    key = L"name-";
    AppendHex(key, hash, 16);
    key += L"-in-";
  }
  AppendIdentity(key, identity);
  return key;
}

}  // namespace

std::wstring TurnKeyFor(const std::wstring& mainPath) {
  const std::optional<DiskFilePath> path = DiskFilePath::Parse(mainPath);
  return path ? KeyFor(*path) : std::wstring();
}

Turn UpdaterTurn::Take(const std::wstring& mainPath) {
  End();
  const std::wstring key = TurnKeyFor(mainPath);
  AdministratorsOnly security;
  if (key.empty() || !security.Make()) return Turn::kTaken;
  namespace_.reset(OpenTurnNamespace(security));
  if (namespace_) {
    mutex_.reset(::CreateMutexW(security.Attributes(), FALSE,
                                (std::wstring(kNamespace) + L"\\turn-" + key).c_str()));
  } else {
    mutex_.reset(
        ::CreateMutexW(security.Attributes(), FALSE, (L"Local\\KTUpdate-turn-" + key).c_str()));
    if (mutex_ && !OwnedByAdministrators(mutex_.get())) mutex_.reset();
  }
  if (!mutex_) return Turn::kTaken;
  const HANDLE mutex = mutex_.get();
  if (TakeNow(&mutex)) {
    owned_ = true;
    return Turn::kTaken;
  }
  if (!WaitHandlingMessages(&TakeNow, &mutex)) {
    End();
    return Turn::kQuit;
  }
  owned_ = true;
  return Turn::kTakenAfterAnother;
}

void UpdaterTurn::End() {
  if (owned_) ::ReleaseMutex(mutex_.get());
  owned_ = false;
  mutex_.reset();
  namespace_.reset();
}

}  // namespace ktupdate
