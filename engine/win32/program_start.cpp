#include "engine/win32/program_start.h"

#include <windows.h>

#include <cstring>
#include <initializer_list>
#include <memory>

#include "base/unique_handle.h"
#include "engine/path_rules.h"
#include "engine/win32/system_paths.h"

namespace ktupdate {
namespace {

STARTUPINFOW ShownNormally() {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  return startup;
}

// The application name is always given as well, so that the system never searches for the
// program by the first word of the command line.
std::wstring QuotedCommandLine(const std::wstring& mainPath) { return L"\"" + mainPath + L"\""; }

// The process calls take no program path, and no current folder, of MAX_PATH characters or more,
// whatever its form (Wine's even expands the program's path to its long form in a buffer of that
// size). A longer path is started from its folder: for the start, the updater makes the short
// form of the program's folder (each long name replaced by its 8.3 alias) its own current folder,
// and names the program by its short name in it; its own folder comes back afterwards. Nothing is
// started where the volume keeps no such aliases or the short form is still too long.
class ProgramToStart {
 public:
  explicit ProgramToStart(const std::wstring& mainPath)
      : program_(mainPath), folder_(FolderOf(mainPath)) {
    if (mainPath.size() < MAX_PATH - 1) return;
    const std::wstring longForm = LongPathForm(mainPath);
    std::wstring shortForm(32768, L'\0');
    const DWORD length = ::GetShortPathNameW(longForm.c_str(), shortForm.data(), 32768);
    shortForm.resize(length < 32768 ? length : 0);
    const size_t name = shortForm.find_last_of(L'\\') + 1;
    if (name == 0 || name >= MAX_PATH - 1) {
      program_.clear();
      return;
    }
    folder_ = shortForm.substr(0, name);
    program_ = shortForm.substr(name);
    std::wstring own(32768, L'\0');
    own.resize(::GetCurrentDirectoryW(32768, own.data()));
    if (own.empty() || !::SetCurrentDirectoryW(folder_.c_str())) {
      program_.clear();
      return;
    }
    ownFolder_ = std::move(own);
  }
  ~ProgramToStart() {
    if (!ownFolder_.empty()) ::SetCurrentDirectoryW(ownFolder_.c_str());
  }
  ProgramToStart(const ProgramToStart&) = delete;
  ProgramToStart& operator=(const ProgramToStart&) = delete;

  // Empty when it cannot be started.
  const std::wstring& Program() const { return program_; }
  const wchar_t* Folder() const { return folder_.empty() ? nullptr : folder_.c_str(); }

 private:
  std::wstring program_;
  std::wstring folder_;
  std::wstring ownFolder_;  // the updater's own current folder, while it is changed
};

// Takes ownership of the handles of a started process, which the updater does not need.
bool Started(BOOL created, const PROCESS_INFORMATION& started) {
  if (!created) return false;
  UniqueKernelHandle process(started.hProcess);
  UniqueKernelHandle thread(started.hThread);
  return true;
}

// Whether the token runs elevated; an elevation that cannot be read counts as one.
bool IsElevated(HANDLE token) {
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  return !::GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) ||
         elevation.TokenIsElevated != 0;
}

// A primary token of the process that runs the desktop shell: the person at the desktop, with
// the rights that person's programs normally have. None when the shell runs elevated (any
// process can make itself the shell window; an elevated one would pass its rights on).
UniqueKernelHandle DesktopUserToken() {
  const HWND shell = ::GetShellWindow();
  DWORD shellProcessId = 0;
  if (!shell || !::GetWindowThreadProcessId(shell, &shellProcessId) || shellProcessId == 0) {
    return {};
  }
  UniqueKernelHandle shellProcess(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shellProcessId));
  if (!shellProcess) return {};
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(shellProcess.get(), TOKEN_DUPLICATE | TOKEN_QUERY, &raw)) return {};
  UniqueKernelHandle shellToken(raw);
  raw = nullptr;
  if (IsElevated(shellToken.get())) return {};
  // Exactly the rights CreateProcessWithTokenW asks of the token it is given.
  if (!::DuplicateTokenEx(shellToken.get(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY,
                          nullptr, SecurityImpersonation, TokenPrimary, &raw)) {
    return {};
  }
  return UniqueKernelHandle(raw);
}

// A token's information of one class, in a buffer of the size it needs (aligned for any of the
// structures it can hold); empty when it cannot be read.
std::unique_ptr<ULONGLONG[]> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return nullptr;
  std::unique_ptr<ULONGLONG[]> buffer(new ULONGLONG[size / sizeof(ULONGLONG) + 1]);
  if (!::GetTokenInformation(token, kind, buffer.get(), size, &size)) return nullptr;
  return buffer;
}

// The token's privileges to remove, gathered at the front of its own list (`privileges`, read
// with TokenPrivileges): all but the one to pass through folders. Returns how many.
bool PrivilegesToRemove(TOKEN_PRIVILEGES* privileges, DWORD& count) {
  LUID passThroughFolders;
  if (!::LookupPrivilegeValueW(nullptr, SE_CHANGE_NOTIFY_NAME, &passThroughFolders)) return false;
  count = 0;
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    const LUID luid = privileges->Privileges[i].Luid;
    if (luid.LowPart != passThroughFolders.LowPart ||
        luid.HighPart != passThroughFolders.HighPart) {
      privileges->Privileges[count++] = privileges->Privileges[i];
    }
  }
  return true;
}

// The token's administrator-equivalent groups, gathered at the front of its own list (`groups`,
// read with TokenGroups), with no attributes, as CreateRestrictedToken takes them to disable.
DWORD GroupsToDenyOnly(TOKEN_GROUPS* groups) {
  DWORD count = 0;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (IsAdministratorEquivalent(groups->Groups[i].Sid)) {
      groups->Groups[count++] = {groups->Groups[i].Sid, 0};
    }
  }
  return count;
}

// What a standard user's token holds for the objects its programs make (their own process and
// threads among them): the user owns them, and they grant the user and the system everything
// and nobody else anything. The elevated token's defaults name the administrators group, which
// the reduced token holds for deny only; and medium integrity.
bool SetStandardUserDefaults(HANDLE token, PSID user) {
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof(system);
  BYTE medium[SECURITY_MAX_SID_SIZE];
  DWORD mediumSize = sizeof(medium);
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) ||
      !::CreateWellKnownSid(WinMediumLabelSid, nullptr, medium, &mediumSize)) {
    return false;
  }
  const DWORD aclSize =
      sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user) + ::GetLengthSid(system);
  std::unique_ptr<ULONGLONG[]> aclBuffer(new ULONGLONG[aclSize / sizeof(ULONGLONG) + 1]);
  ACL* acl = reinterpret_cast<ACL*>(aclBuffer.get());
  TOKEN_DEFAULT_DACL dacl = {acl};
  TOKEN_OWNER owner = {user};
  TOKEN_MANDATORY_LABEL integrity = {{medium, SE_GROUP_INTEGRITY}};
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system) ||
      !::SetTokenInformation(token, TokenDefaultDacl, &dacl, sizeof(dacl)) ||
      !::SetTokenInformation(token, TokenIntegrityLevel, &integrity,
                             sizeof(integrity) + ::GetLengthSid(medium))) {
    return false;
  }
  // Wine does not implement setting a token's owner (ERROR_INVALID_FUNCTION): there the default
  // owner stays, and the default DACL above still grants nobody but the user and the system.
  return ::SetTokenInformation(token, TokenOwner, &owner, sizeof(owner)) ||
         ::GetLastError() == ERROR_INVALID_FUNCTION;
}

// The updater's own token reduced to a standard user's rights (see StartAsStandardUser); empty
// when any part of that cannot be had: the full token is never used instead.
UniqueKernelHandle StandardUserToken() {
  HANDLE raw = nullptr;
  // The restricted copy is opened with the rights asked for here: to start a process with it and
  // to set its defaults.
  if (!::OpenProcessToken(
          ::GetCurrentProcess(),
          TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT, &raw)) {
    return {};
  }
  const UniqueKernelHandle own(raw);
  raw = nullptr;
  const std::unique_ptr<ULONGLONG[]> privilegeBuffer = TokenInformation(own.get(), TokenPrivileges);
  const std::unique_ptr<ULONGLONG[]> groupBuffer = TokenInformation(own.get(), TokenGroups);
  const std::unique_ptr<ULONGLONG[]> userBuffer = TokenInformation(own.get(), TokenUser);
  auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(privilegeBuffer.get());
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(groupBuffer.get());
  DWORD removed = 0;
  if (!privileges || !groups || !userBuffer || !PrivilegesToRemove(privileges, removed)) return {};
  const DWORD denied = GroupsToDenyOnly(groups);
  if (!::CreateRestrictedToken(own.get(), 0, denied, denied ? groups->Groups : nullptr, removed,
                               removed ? privileges->Privileges : nullptr, 0, nullptr, &raw)) {
    return {};
  }
  UniqueKernelHandle reduced(raw);
  if (!SetStandardUserDefaults(reduced.get(),
                               reinterpret_cast<const TOKEN_USER*>(userBuffer.get())->User.Sid)) {
    return {};
  }
  return reduced;
}

// Starts the program with `token`: through the Secondary Logon service for another account's
// token (the desktop user's), directly for a restricted copy of the updater's own.
bool StartWith(const UniqueKernelHandle& token, bool othersToken, const std::wstring& mainPath) {
  if (!token) return false;
  std::wstring commandLine = QuotedCommandLine(mainPath);
  // The program starts in its own folder, as from a shortcut, never in the updater's (for an
  // elevated start that can be the system folder).
  const ProgramToStart start(mainPath);
  if (start.Program().empty()) return false;
  STARTUPINFOW startup = ShownNormally();
  PROCESS_INFORMATION started = {};
  const BOOL created =
      othersToken
          ? ::CreateProcessWithTokenW(token.get(), 0, start.Program().c_str(), commandLine.data(),
                                      0, nullptr, start.Folder(), &startup, &started)
          : ::CreateProcessAsUserW(token.get(), start.Program().c_str(), commandLine.data(),
                                   nullptr, nullptr, FALSE, 0, nullptr, start.Folder(), &startup,
                                   &started);
  return Started(created, started);
}

}  // namespace

bool StartAsDesktopUser(const std::wstring& mainPath) {
  return StartWith(DesktopUserToken(), true, mainPath);
}

bool StartAsStandardUser(const std::wstring& mainPath) {
  return StartWith(StandardUserToken(), false, mainPath);
}

bool StartMainProgram(const std::wstring& mainPath) {
  return StartAsDesktopUser(mainPath) || StartAsStandardUser(mainPath);
}

bool IsAdministratorEquivalent(PSID sid) {
  static const SID_IDENTIFIER_AUTHORITY kNtAuthority = SECURITY_NT_AUTHORITY;
  if (!sid || !::IsValidSid(sid) ||
      std::memcmp(::GetSidIdentifierAuthority(sid), &kNtAuthority, sizeof(kNtAuthority)) != 0) {
    return false;
  }
  const DWORD count = *::GetSidSubAuthorityCount(sid);
  if (count == 0) return false;
  const DWORD first = *::GetSidSubAuthority(sid, 0);
  const DWORD last = *::GetSidSubAuthority(sid, count - 1);
  const auto among = [last](std::initializer_list<DWORD> rids) {
    for (const DWORD rid : rids) {
      if (rid == last) return true;
    }
    return false;
  };
  // S-1-5-114
  if (count == 1) return first == 114;
  // S-1-5-32-RID: the built-in groups.
  if (count == 2 && first == SECURITY_BUILTIN_DOMAIN_RID) {
    return among({DOMAIN_ALIAS_RID_ADMINS, DOMAIN_ALIAS_RID_POWER_USERS,
                  DOMAIN_ALIAS_RID_ACCOUNT_OPS, DOMAIN_ALIAS_RID_SYSTEM_OPS,
                  DOMAIN_ALIAS_RID_PRINT_OPS, DOMAIN_ALIAS_RID_BACKUP_OPS,
                  DOMAIN_ALIAS_RID_PREW2KCOMPACCESS, DOMAIN_ALIAS_RID_NETWORK_CONFIGURATION_OPS,
                  DOMAIN_ALIAS_RID_CRYPTO_OPERATORS});
  }
  // S-1-5-21-A-B-C-RID: a domain's groups (of the machine's own accounts too).
  if (count == 5 && first == SECURITY_NT_NON_UNIQUE) {
    return among({DOMAIN_GROUP_RID_ENTERPRISE_READONLY_DOMAIN_CONTROLLERS, DOMAIN_GROUP_RID_ADMINS,
                  DOMAIN_GROUP_RID_CONTROLLERS, DOMAIN_GROUP_RID_CERT_ADMINS,
                  DOMAIN_GROUP_RID_SCHEMA_ADMINS, DOMAIN_GROUP_RID_ENTERPRISE_ADMINS,
                  DOMAIN_GROUP_RID_POLICY_ADMINS, DOMAIN_GROUP_RID_READONLY_CONTROLLERS,
                  DOMAIN_ALIAS_RID_RAS_SERVERS});
  }
  return false;
}

}  // namespace ktupdate
