// What a signed updater allows in place of its vendor's program, said once. Portable: no Windows
// header.
//
// A signed updater is its vendor's deputy and runs elevated for whoever gets its prompt approved:
//  - it installs only a file that carries its vendor's valid signature as the one and only thing
//    in its certificate table (a table padded past the signature holds bytes the digest does not
//    cover), and replaces only a main file its vendor signed;
//  - no release takes another's place: where the main file has a version record, the new file
//    must have one too, for the same product (an empty product name is no product, so the
//    updater itself, whose record names none, is never installed over a program), with a fixed
//    file version not lower than the main file's (equal versions reinstall). Where no main file
//    stands, or it has no version record, there is nothing to compare;
//  - a file that is not proven to be the running updater's own gives it no vendor at all: then
//    nothing is installed.
// An unsigned updater (a development build) has no rule and installs any file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/publisher.h"

namespace ktupdate {

class FileSystem;

// The release a file says it is, from its version record.
struct ReleaseRecord {
  // The fixed file version: major, minor, build and revision, 16 bits each, major highest, so
  // that versions compare as numbers.
  std::uint64_t version = 0;
  std::wstring product;  // the ProductName of the record's first string table; empty if none
  bool operator==(const ReleaseRecord&) const = default;
};

// What the file system reads of a file for the rule.
struct SignedFileFacts {
  // A signer was read: with the digest checked (the system's verdict) where the check decides,
  // from the certificate table alone where it only refuses early.
  bool signatureValid = false;
  Publisher signer;
  // The certificate table holds one signature and nothing else: its length is the signature's
  // rounded up to 8 bytes, with zero bytes only after it, and it ends the file.
  bool soleSignature = false;
  std::optional<ReleaseRecord> release;  // nothing: the file has no version record
};

enum class Refusal {
  kNone,
  kSignature,     // not the vendor's sole valid signature (or the vendor is not proven)
  kNoRecord,      // no version record where the main file has one
  kOtherProduct,  // another product name, or none
  kOlderVersion,  // a lower fixed file version than the main file's
};

// The status text that says why a file was refused: short, to fit beside the headline.
std::wstring_view RefusalText(Refusal refusal);

class VendorRule {
 public:
  explicit VendorRule(const Publisher& vendor) : vendor_(vendor) {}

  // Whether the main file is the vendor's program: its signer's names alone decide, read without
  // its digest. A file at the main path is already the administrators' to replace; the updater
  // only must not overwrite another vendor's program, which names its own signer.
  bool IsVendorsProgram(const SignedFileFacts& main) const;
  // The main file's release, which a new file may not go below: nothing for no record.
  void CompareWith(const std::optional<ReleaseRecord>& mainRelease) { main_ = mainRelease; }

  // Why the rule refuses `file` in place of the main file; Refusal::kNone when it allows it.
  Refusal Judge(const SignedFileFacts& file) const;

 private:
  const Publisher& vendor_;
  std::optional<ReleaseRecord> main_;
};

// A rename that the rule must allow (FileSystem::RenameToFreeName): the rename judges the file
// through the open it renames, and leaves here why it refused it.
struct RuleCheck {
  const VendorRule& rule;
  Refusal refusal = Refusal::kNone;
};

// The running updater's rule (FileSystem::UpdaterPublisher): nothing for an unsigned updater,
// which has none. Every part that acts for a signed updater takes its rule from here.
std::optional<VendorRule> UpdaterRule(FileSystem& files);

// Whether the program at `mainPath` is one this updater may act beside (tidy up beside it, or
// count it as the new file installed): any, for an unsigned updater; for a signed one, only its
// vendor's (VendorRule::IsVendorsProgram, read from the file's signer as for any main file).
bool IsVendorsProgramAt(FileSystem& files, const std::wstring& mainPath);

}  // namespace ktupdate
