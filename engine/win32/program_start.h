// Starting the main program on the real system, and the tokens it is started with.
#pragma once

#include <windows.h>

#include <string>

namespace ktupdate {

// Starts the program at `mainPath` again with its path in double quotes as the whole command
// line, no arguments, shown normally, inheriting no handles, in its own folder. The updater runs
// elevated, but the program never does: it gets the rights of the person at the desktop, as
// before the update (the desktop shell's token, when the shell runs without elevation), or,
// where that is not possible (no shell runs, the shell runs elevated, or the Secondary Logon
// service is stopped), the updater's own account reduced to a standard user's rights; where
// neither can be had it is not started. A path longer than the classic path limit is started
// through its short form. Returns whether it started.
bool StartMainProgram(const std::wstring& mainPath);

// The two ways of starting it, each on its own.
// With the desktop shell's token; fails when no shell runs or its token is elevated (or its
// elevation cannot be read): an elevated shell's rights are the updater's own.
bool StartAsDesktopUser(const std::wstring& mainPath);
// With a restricted copy of the updater's own token, as the system's filtered administrator token
// is made: every administrator-equivalent group it holds (IsAdministratorEquivalent) for deny
// only, every privilege removed but the one to pass through folders, medium integrity, and the
// default security of a standard user's token for the objects the program makes (owned by the
// user, granting the user and the system only). Starting a process with a restricted copy of
// one's own token needs no privilege beyond the updater's.
bool StartAsStandardUser(const std::wstring& mainPath);

// Whether `sid` is one of the groups that the system's filtered administrator token holds for
// deny only: the built-in Administrators, Power Users, Account, Server (System), Print, Backup,
// Network Configuration and Cryptographic Operators and Pre-Windows 2000 Compatible Access; any
// domain's Domain Admins, Domain Controllers, Cert Publishers, Schema Admins, Enterprise Admins,
// Group Policy Creator Owners, (Enterprise) Read-only Domain Controllers and RAS and IAS Servers;
// and "local account and member of Administrators group".
bool IsAdministratorEquivalent(PSID sid);

}  // namespace ktupdate
