// Authenticode signatures as the updater judges them: the system's own verdict (WinVerifyTrust)
// on a file read through a handle the caller holds, and the names of its signer.
//
// The trust libraries (wintrust.dll, crypt32.dll) are loaded from the system folder only, at the
// first check, and kept: the program imports neither, and its start-up does not wait for them.
// An unsigned updater never loads them at all.
//
// No check goes to the network. Revocation is not checked (WTD_REVOKE_NONE) and no address is
// fetched while the chain is built (WTD_CACHE_ONLY_URL_RETRIEVAL): the updater runs elevated, often
// on machines without a connection, and a revocation check limited to the cache refuses on every
// machine without a fresh list of its issuer, so that it would fail updates at random rather
// than stop a stolen key.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "engine/disk_file_path.h"
#include "engine/publisher.h"
#include "engine/vendor_rule.h"

namespace ktupdate {

// The system's verdict on the embedded signature of the file open as `file`, which must allow
// reading; the system reads the file through the handle, and `path` only names it. ERROR_SUCCESS
// when the signature is valid and its chain trusted; the signer's names are then in `signer`.
// TRUST_E_NOSIGNATURE when the file carries no signature; another WinVerifyTrust error
// otherwise (TRUST_E_BAD_DIGEST for a file changed since it was signed, CERT_E_UNTRUSTEDROOT,
// CERT_E_EXPIRED...), or TRUST_E_PROVIDER_UNKNOWN when the trust libraries cannot be loaded.
LONG ReadSignature(HANDLE file, const std::wstring& path, Publisher& signer);

// How much of a file's signature ReadSignedFacts reads.
enum class SignatureRead {
  kNone,      // none: an unsigned updater judges only a file's kind (the trust libraries stay
              // unloaded)
  kClaimed,   // the signer the certificate table names, without hashing the file
  kVerified,  // the system's verdict (ReadSignature: a full read and hash of the file, made only
              // for a table that holds one signature)
};

// What the file open as `file` (which must allow reading, and which nobody may write while it is
// read) says of itself for the vendor rule (engine/vendor_rule.h), read through the handle: the
// portable reader (engine/program_file.h) reads its kind, whether it is whole, its certificate
// table and its version record from a view of its bytes; the signer and whether the table holds
// one signature and nothing else are read as `signature` says. False when the file cannot be
// read.
bool ReadSignedFacts(HANDLE file, const std::wstring& path, SignatureRead signature,
                     SignedFileFacts& facts);

// The publisher of the running program's own signature. Nothing when its image carries no
// signature (a development build); then nothing is loaded or read. When the image carries one,
// the publisher is read from the program's file only once the system confirms that the file at
// the program's path, opened so that nobody can write, rename or delete it meanwhile, is the
// very file the running image was loaded from (NtAreMappedFilesTheSame on a view of it): a file
// put at that name since the start, even one of the same publisher, gives a publisher with empty
// names, by which no file is signed, and so does a signature the system does not find valid.
std::optional<Publisher> RunningProgramPublisher();

// The same for the updater at `path`, when a test stands a file in for the running program:
// nothing when that file carries no signature, an empty publisher when its signature is not
// valid.
std::optional<Publisher> UpdaterPublisherAt(const DiskFilePath& path);

}  // namespace ktupdate
