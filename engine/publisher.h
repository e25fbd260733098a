// Who signed a file, in the engine's words. Portable: no Windows header.
#pragma once

#include <string>

namespace ktupdate {

// The publisher of a signed file, as the updater compares signers: the subject and the issuer
// names of the signer's certificate, as the system writes them out. Names, not the certificate
// itself: a renewed certificate of the same publisher from the same issuer, with a new key and a
// new serial number, is the same publisher. A publisher with an empty issuer stands for a
// signature that could not be read, and no file is signed by it.
struct Publisher {
  std::wstring subject;
  std::wstring issuer;
  bool operator==(const Publisher&) const = default;
};

}  // namespace ktupdate
