#include "engine/win32/publisher_signature.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "base/unique_handle.h"
#include "engine/win32/system_paths.h"

namespace ktupdate {
namespace {

// WTD_DISABLE_MD2_MD4, which MinGW-w64's wintrust.h lacks: a signature made with those broken
// digests is refused.
constexpr DWORD kNoMd2OrMd4 = 0x00002000;

// The calls of the trust libraries that a check needs, looked up by name: neither library is in
// the program's imports.
struct TrustCalls {
  decltype(&::WinVerifyTrust) verify = nullptr;
  decltype(&::WTHelperProvDataFromStateData) providerData = nullptr;
  decltype(&::WTHelperGetProvSignerFromChain) signerOf = nullptr;
  decltype(&::CertNameToStrW) nameToString = nullptr;
};

template <typename Call>
bool LookUp(HMODULE library, const char* name, Call& call) {
  call = reinterpret_cast<Call>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
  return call != nullptr;
}

// Loaded at the first check, from the system folder only (a DLL planted beside the updater is
// never loaded), and kept for the life of the process. Nothing when a library or a call is
// missing. The engine runs on the window's thread only, so the first check needs no lock.
TrustCalls trustCalls;
bool trustTried = false;
bool trustLoaded = false;

const TrustCalls* Trust() {
  if (!trustTried) {
    trustTried = true;
    const HMODULE wintrust =
        ::LoadLibraryExW(L"wintrust.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const HMODULE crypt32 = ::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    trustLoaded = wintrust && crypt32 && LookUp(wintrust, "WinVerifyTrust", trustCalls.verify) &&
                  LookUp(wintrust, "WTHelperProvDataFromStateData", trustCalls.providerData) &&
                  LookUp(wintrust, "WTHelperGetProvSignerFromChain", trustCalls.signerOf) &&
                  LookUp(crypt32, "CertNameToStrW", trustCalls.nameToString);
  }
  return trustLoaded ? &trustCalls : nullptr;
}

// A distinguished name as the system writes it out ("CN=Vendor, O=Vendor Ltd, C=CN"), which
// is the same for the same name however its certificate encodes the strings.
std::wstring NameText(const TrustCalls& trust, CERT_NAME_BLOB& name) {
  const DWORD size = trust.nameToString(X509_ASN_ENCODING, &name, CERT_X500_NAME_STR, nullptr, 0);
  if (size <= 1) return {};
  std::wstring text(size, L'\0');
  const DWORD written =
      trust.nameToString(X509_ASN_ENCODING, &name, CERT_X500_NAME_STR, text.data(), size);
  text.resize(written > 0 ? written - 1 : 0);
  return text;
}

// The names of the first signer's own certificate (not a counter-signer's, not the time
// stamp's), from the state of a verification that succeeded.
bool SignerNames(const TrustCalls& trust, HANDLE state, Publisher& signer) {
  CRYPT_PROVIDER_DATA* provider = trust.providerData(state);
  CRYPT_PROVIDER_SGNR* first = provider ? trust.signerOf(provider, 0, FALSE, 0) : nullptr;
  if (first == nullptr || first->csCertChain == 0 || first->pasCertChain == nullptr ||
      first->pasCertChain[0].pCert == nullptr) {
    return false;
  }
  CERT_INFO& certificate = *first->pasCertChain[0].pCert->pCertInfo;
  signer = {NameText(trust, certificate.Subject), NameText(trust, certificate.Issuer)};
  return !signer.subject.empty() && !signer.issuer.empty();
}

HWND NoWindow() { return reinterpret_cast<HWND>(INVALID_HANDLE_VALUE); }

std::optional<Publisher> PublisherOfFile(const std::wstring& path) {
  // Not shared for writing or deletion: the file stays as it is while it is read.
  const UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING,
                                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  Publisher publisher;
  const LONG verdict = file ? ReadSignature(file.get(), path, publisher) : TRUST_E_NOSIGNATURE;
  if (verdict == ERROR_SUCCESS) return publisher;
  if (verdict == TRUST_E_NOSIGNATURE) return std::nullopt;
  return Publisher{};
}

}  // namespace

LONG ReadSignature(HANDLE file, const std::wstring& path, Publisher& signer) {
  const TrustCalls* trust = Trust();
  if (trust == nullptr) return TRUST_E_PROVIDER_UNKNOWN;
  // The whole file is read, from its start.
  LARGE_INTEGER start = {};
  ::SetFilePointerEx(file, start, nullptr, FILE_BEGIN);

  WINTRUST_FILE_INFO subject = {};
  subject.cbStruct = sizeof(subject);
  subject.pcwszFilePath = path.c_str();
  subject.hFile = file;
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &subject;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL | kNoMd2OrMd4;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG verdict = trust->verify(NoWindow(), &action, &data);
  if (verdict == ERROR_SUCCESS && !SignerNames(*trust, data.hWVTStateData, signer)) {
    verdict = TRUST_E_NO_SIGNER_CERT;
  }
  // The state of the verification is released whatever its verdict.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  trust->verify(NoWindow(), &action, &data);
  return verdict;
}

bool IsSignedBy(HANDLE file, const std::wstring& path, const Publisher& publisher) {
  if (publisher.issuer.empty()) return false;
  Publisher signer;
  return ReadSignature(file, path, signer) == ERROR_SUCCESS && signer == publisher;
}

std::optional<Publisher> RunningProgramPublisher() {
  // The headers of the image as it was loaded, mapped in memory, name its certificate table if
  // it had one: whatever stands at the program's name now, that cannot change.
  const auto* image = reinterpret_cast<const unsigned char*>(::GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
  if (headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY].Size == 0) {
    return std::nullopt;
  }
  const std::wstring path = OwnExecutablePath();
  if (path.empty()) return Publisher{};
  // A signed image whose file no longer shows a signature has been swapped: nothing installs.
  return PublisherOfFile(path).value_or(Publisher{});
}

std::optional<Publisher> UpdaterPublisherAt(const std::wstring& path) {
  return PublisherOfFile(path);
}

}  // namespace ktupdate
