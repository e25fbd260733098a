// Who signed a file, in the engine's words. Portable: no Windows header.
#pragma once

#include <string>

namespace ktupdate {

// The publisher of a signed file, as the updater compares signers: the subject and the issuer
// names of the signer's certificate, as the system writes them out, and the key of the root its
// chain ends in. Not the signer's certificate itself: a renewed certificate of the same publisher
// from the same issuer, with a new key and a new serial number, is the same publisher; the same
// names from another root (a root of the same name that a process of the user's added to the
// account's own store, say) are not. A publisher with an empty issuer stands for a signature that
// could not be read, and no file is signed by it.
struct Publisher {
  std::wstring subject;
  std::wstring issuer;
  // The public key of the root certificate of the chain the system built for the signature (its
  // bytes as the certificate holds them); empty where only the names were read, from a claim in
  // a certificate table without a chain built.
  std::string rootKey;
  bool operator==(const Publisher&) const = default;
  // Whether `other` is this publisher: the same names, and the same root where both are known.
  bool Is(const Publisher& other) const {
    return subject == other.subject && issuer == other.issuer &&
           (rootKey.empty() || other.rootKey.empty() || rootKey == other.rootKey);
  }
};

}  // namespace ktupdate
