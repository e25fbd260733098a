#include "engine/vendor_rule.h"

#include "engine/path_rules.h"
#include "resources/texts.h"

namespace ktupdate {
namespace {

// The name a version record gives its program's file: the original file name, or where the
// record has none, the internal name.
std::wstring_view ProgramNameOf(const ReleaseRecord& release) {
  return release.originalFilename.empty() ? release.internalName : release.originalFilename;
}

}  // namespace

std::wstring_view RefusalText(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone:
      break;
    case Refusal::kNotWholeProgram:
      return texts::kNotWholeProgram;
    case Refusal::kSignature:
      return texts::kSignatureRefused;
    case Refusal::kNoMainProgram:
      return texts::kNoMainProgram;
    case Refusal::kNoRecord:
      return texts::kNoVersionRecord;
    case Refusal::kOtherProduct:
      return texts::kOtherProduct;
    case Refusal::kOtherProgram:
      return texts::kOtherProgram;
    case Refusal::kOlderVersion:
      return texts::kOlderVersion;
  }
  return L"";
}

bool SameFileName(std::wstring_view first, std::wstring_view second) {
  return LowerAscii(first) == LowerAscii(second);
}

bool VendorRule::IsVendorsProgram(const SignedFileFacts& main) const {
  if (vendor_ == nullptr) return true;
  // An empty issuer stands for a vendor that could not be proven: it signs nothing.
  // The root is compared where the system built the file's chain (a full check): a claim read
  // from a certificate table names no root.
  return !vendor_->issuer.empty() && main.signatureValid && main.signer.Is(*vendor_);
}

void VendorRule::CompareWith(const SignedFileFacts& replaced, std::wstring_view mainName) {
  compared_ = true;
  replacedImage_ = replaced.image;
  replacedRelease_ = replaced.release;
  mainName_ = mainName;
}

Refusal VendorRule::Judge(const SignedFileFacts& file) const {
  // Where a program file is replaced, only a whole one of its kind takes its place.
  if (replacedImage_ && (!file.image || !file.wholeImage || *file.image != *replacedImage_)) {
    return Refusal::kNotWholeProgram;
  }
  if (vendor_ == nullptr) return Refusal::kNone;
  if (!IsVendorsProgram(file) || !file.soleSignature) return Refusal::kSignature;
  if (puttingBack_) return Refusal::kNone;
  // The updater's own record names no product: it never passes for a program.
  if (file.release && file.release->product.empty()) return Refusal::kOtherProduct;
  if (!compared_) return Refusal::kNoMainProgram;
  return JudgeRelease(file.release);
}

Refusal VendorRule::JudgeRelease(const std::optional<ReleaseRecord>& release) const {
  // A main file without a record names its program only by its own file name.
  if (!replacedRelease_) {
    return release && SameFileName(release->originalFilename, mainName_) ? Refusal::kNone
                                                                         : Refusal::kOtherProgram;
  }
  if (!release) return Refusal::kNoRecord;
  if (release->product != replacedRelease_->product) return Refusal::kOtherProduct;
  if (!SameFileName(ProgramNameOf(*release), ProgramNameOf(*replacedRelease_))) {
    return Refusal::kOtherProgram;
  }
  if (release->version < replacedRelease_->version) return Refusal::kOlderVersion;
  return Refusal::kNone;
}

}  // namespace ktupdate
