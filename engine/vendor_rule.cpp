#include "engine/vendor_rule.h"

#include "engine/file_system.h"
#include "resources/texts.h"

namespace ktupdate {

std::wstring_view RefusalText(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone:
      break;
    case Refusal::kSignature:
      return texts::kSignatureRefused;
    case Refusal::kNoRecord:
      return texts::kNoVersionRecord;
    case Refusal::kOtherProduct:
      return texts::kOtherProduct;
    case Refusal::kOlderVersion:
      return texts::kOlderVersion;
  }
  return L"";
}

bool VendorRule::IsVendorsProgram(const SignedFileFacts& main) const {
  // An empty issuer stands for a vendor that could not be proven: it signs nothing.
  return !vendor_.issuer.empty() && main.signatureValid && main.signer == vendor_;
}

Refusal VendorRule::Judge(const SignedFileFacts& file) const {
  if (!IsVendorsProgram(file) || !file.soleSignature) return Refusal::kSignature;
  // The updater's own record names no product: it never passes for a program.
  if (file.release && file.release->product.empty()) return Refusal::kOtherProduct;
  if (!main_) return Refusal::kNone;
  if (!file.release) return Refusal::kNoRecord;
  if (file.release->product != main_->product) return Refusal::kOtherProduct;
  if (file.release->version < main_->version) return Refusal::kOlderVersion;
  return Refusal::kNone;
}

std::optional<VendorRule> UpdaterRule(FileSystem& files) {
  const Publisher* vendor = files.UpdaterPublisher();
  if (vendor == nullptr) return std::nullopt;
  return std::optional<VendorRule>(std::in_place, *vendor);
}

bool IsVendorsProgramAt(FileSystem& files, const std::wstring& mainPath) {
  const std::optional<VendorRule> rule = UpdaterRule(files);
  if (!rule) return true;
  SignedFileFacts main;
  return files.ReadSignedFacts(mainPath, main) && rule->IsVendorsProgram(main);
}

}  // namespace ktupdate
