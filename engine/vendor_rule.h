// What the updater allows in place of its program, said once. Portable: no Windows header.
//
// Any updater, signed or not, puts in place of a main file that is a program file (a PE image)
// only a whole program file of the same kind: built for the same machine, a DLL only for a DLL,
// with every byte its headers place in the file inside it. A random or truncated download, or a
// DLL in place of a program, would leave nobody a working program, and the start's result tells
// nobody. A main file that is no program file (the updater may replace any file) is compared
// with nothing.
//
// A signed updater is its vendor's deputy and runs elevated for whoever gets its prompt approved:
//  - it installs only a file that carries its vendor's valid signature as the one and only thing
//    in its certificate table (a table padded past the signature holds bytes the digest does not
//    cover), with no unsigned attribute in that signature but time stamps, and replaces only a
//    main file its vendor signed;
//  - no release takes another's place: where the main file has a version record, the new file
//    must have one too, of the same program: the same product name (an empty product name is no
//    product, so the updater itself, whose record names none, is never installed over a
//    program), the same original file name (or, where the record has none, internal name,
//    compared as file names), and a fixed file version not lower than the main file's (equal
//    versions reinstall). Where the main file has no version record, the new file's original
//    file name must be the main file's own name;
//  - it creates no program where none of its vendor's stands: with no main file, it installs
//    only where the backup stands, its vendor's, and is compared with as the main file would be
//    (a run that lost its main file); the first install is an installer's;
//  - a file that is not proven to be the running updater's own gives it no vendor at all: then
//    nothing is installed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/program_file.h"
#include "engine/publisher.h"

namespace ktupdate {

// What the file system reads of a file for the rule.
struct SignedFileFacts {
  // A signer was read: with the digest checked (the system's verdict) where the check decides,
  // from the certificate table alone where it only refuses early. Read for a signed updater
  // only.
  bool signatureValid = false;
  Publisher signer;
  // The certificate table holds one signature and nothing else (ProgramImage::signatureOffset),
  // and that signature one signer, no signature nested in it and no unsigned attribute but time
  // stamps.
  bool soleSignature = false;
  std::optional<ImageKind> image;        // nothing: no program file
  bool wholeImage = false;               // ProgramImage::whole
  std::optional<ReleaseRecord> release;  // nothing: the file has no version record
};

enum class Refusal {
  kNone,
  kNotWholeProgram,  // not a whole program file of the main file's kind
  kSignature,        // not the vendor's sole valid signature (or the vendor is not proven)
  kNoMainProgram,    // no program of the vendor's stands to be replaced
  kNoRecord,         // no version record where the main file has one
  kOtherProduct,     // another product name, or none
  kOtherProgram,     // another program of the product: another original file name
  kOlderVersion,     // a lower fixed file version than the main file's
};

// The status text that says why a file was refused: short, to fit beside the headline.
std::wstring_view RefusalText(Refusal refusal);

// Whether two file names are one name as Windows compares them, without regard to case. Letters
// outside ASCII must match exactly: that can only refuse a file, never let one through.
bool SameFileName(std::wstring_view first, std::wstring_view second);

class VendorRule {
 public:
  // The rule of an updater signed by `vendor`; of an unsigned updater for nullptr, which asks
  // only for a whole program file of the main file's kind.
  explicit VendorRule(const Publisher* vendor) : vendor_(vendor) {}

  bool IsSigned() const { return vendor_ != nullptr; }
  // Whether the rule looks at new files at all: not for an unsigned updater that replaces a file
  // that is no program file.
  bool JudgesFiles() const { return vendor_ != nullptr || replacedImage_.has_value(); }

  // Whether the main file is the vendor's program: its signer's names alone decide, read without
  // its digest. A file at the main path is already the administrators' to replace; the updater
  // only must not overwrite another vendor's program, which names its own signer. Any file is,
  // for an unsigned updater.
  bool IsVendorsProgram(const SignedFileFacts& main) const;

  // The program a new file takes the place of, which it is compared with: the main file (or,
  // where none stands, the backup of it that a run left), `mainName` the main file's own name,
  // without its folder. Until this is called, no program stands to be replaced.
  void CompareWith(const SignedFileFacts& replaced, std::wstring_view mainName);
  // The rule for a backup renamed back to the main path it came from: the vendor's signature
  // alone decides, as for the main file it was.
  void PutsBackTheOldProgram() { puttingBack_ = true; }

  // Why the rule refuses `file` in place of the main file; Refusal::kNone when it allows it.
  Refusal Judge(const SignedFileFacts& file) const;

 private:
  Refusal JudgeRelease(const std::optional<ReleaseRecord>& release) const;

  const Publisher* vendor_;
  bool puttingBack_ = false;
  bool compared_ = false;
  std::optional<ImageKind> replacedImage_;
  std::optional<ReleaseRecord> replacedRelease_;
  std::wstring mainName_;
};

// A rename that the rule must allow (FileSystem::RenameToFreeName): the rename judges the file
// through the open it renames, and leaves here why it refused it.
struct RuleCheck {
  const VendorRule& rule;
  Refusal refusal = Refusal::kNone;
};

}  // namespace ktupdate
