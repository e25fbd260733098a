#include "engine/win32/publisher_signature.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

#include "base/unique_handle.h"
#include "engine/program_file.h"
#include "engine/win32/named_entry.h"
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
  // The signer named in a certificate table, read without the file's digest.
  decltype(&::CryptQueryObject) query = nullptr;
  decltype(&::CryptMsgGetParam) messageParameter = nullptr;
  decltype(&::CertFindCertificateInStore) findCertificate = nullptr;
  decltype(&::CertFreeCertificateContext) freeCertificate = nullptr;
  decltype(&::CryptMsgClose) closeMessage = nullptr;
  decltype(&::CertCloseStore) closeStore = nullptr;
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
                  LookUp(crypt32, "CertNameToStrW", trustCalls.nameToString) &&
                  LookUp(crypt32, "CryptQueryObject", trustCalls.query) &&
                  LookUp(crypt32, "CryptMsgGetParam", trustCalls.messageParameter) &&
                  LookUp(crypt32, "CertFindCertificateInStore", trustCalls.findCertificate) &&
                  LookUp(crypt32, "CertFreeCertificateContext", trustCalls.freeCertificate) &&
                  LookUp(crypt32, "CryptMsgClose", trustCalls.closeMessage) &&
                  LookUp(crypt32, "CertCloseStore", trustCalls.closeStore);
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
  // The chain runs from the signer's certificate to its root, which the vendor is pinned to.
  const CERT_CONTEXT* root = first->pasCertChain[first->csCertChain - 1].pCert;
  if (root == nullptr || root->pCertInfo->SubjectPublicKeyInfo.PublicKey.cbData == 0) return false;
  const CRYPT_BIT_BLOB& key = root->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  signer = {NameText(trust, certificate.Subject), NameText(trust, certificate.Issuer),
            std::string(reinterpret_cast<const char*>(key.pbData), key.cbData)};
  return !signer.subject.empty() && !signer.issuer.empty();
}

HWND NoWindow() { return reinterpret_cast<HWND>(INVALID_HANDLE_VALUE); }

// A read-only view of a whole file, through its handle; unmapped when this ends. An empty file
// has no view, and no bytes.
class FileView {
 public:
  explicit FileView(HANDLE file) {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(file, &size) || size.QuadPart < 0) return;
    readable_ = true;
    if (size.QuadPart == 0) return;
    readable_ = false;
    const UniqueKernelHandle mapping(
        ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) return;
    data_ =
        static_cast<const unsigned char*>(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    if (data_ != nullptr) size_ = static_cast<std::size_t>(size.QuadPart);
    readable_ = data_ != nullptr;
  }
  ~FileView() {
    if (data_ != nullptr) ::UnmapViewOfFile(data_);
  }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  // Whether the file's bytes could be read (an empty file's too).
  explicit operator bool() const { return readable_; }
  const unsigned char* Data() const { return data_; }
  std::span<const unsigned char> Bytes() const { return {data_, size_}; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  bool readable_ = false;
};

// The attributes that carry a time stamp: Microsoft's RFC 3161 time stamp and the PKCS #9
// countersignature.
bool IsTimeStamp(const char* identifier) {
  return identifier != nullptr && (strcmp(identifier, "1.3.6.1.4.1.311.3.3.1") == 0 ||
                                   strcmp(identifier, szOID_RSA_counterSign) == 0);
}

// The names of the signer of the signed data `der`, when it has one signer and no unsigned
// attribute but time stamps (so no signature nested in it), read without checking anything: what
// the file claims, for an early refusal or to tell whose file it is.
bool SignerClaimed(const TrustCalls& trust, const unsigned char* der, DWORD size,
                   Publisher& signer) {
  CERT_BLOB blob = {size, const_cast<BYTE*>(der)};
  HCERTSTORE store = nullptr;
  HCRYPTMSG message = nullptr;
  if (!trust.query(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                   CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &message,
                   nullptr)) {
    return false;
  }
  bool found = false;
  DWORD signers = 0;
  DWORD bytes = sizeof(signers);
  if (trust.messageParameter(message, CMSG_SIGNER_COUNT_PARAM, 0, &signers, &bytes) &&
      signers == 1 &&
      trust.messageParameter(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &bytes) &&
      bytes > 0) {
    const std::unique_ptr<unsigned char[]> info(new unsigned char[bytes]);
    const CERT_CONTEXT* certificate =
        trust.messageParameter(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, info.get(), &bytes)
            ? trust.findCertificate(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                    CERT_FIND_SUBJECT_CERT, info.get(), nullptr)
            : nullptr;
    if (certificate != nullptr) {
      signer = {NameText(trust, certificate->pCertInfo->Subject),
                NameText(trust, certificate->pCertInfo->Issuer), std::string()};
      found = !signer.subject.empty() && !signer.issuer.empty();
      trust.freeCertificate(certificate);
    }
    // The unsigned attributes are bytes nobody signed: only a time stamp may stand there (an
    // RFC 3161 one, or the older countersignature). Anything else (a second signature nested
    // there, a blob anyone can add) refuses the file.
    bytes = 0;
    if (found &&
        trust.messageParameter(message, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &bytes)) {
      const std::unique_ptr<unsigned char[]> buffer(new unsigned char[bytes]);
      const auto* attributes = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.get());
      found = trust.messageParameter(message, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, buffer.get(),
                                     &bytes) != 0;
      for (DWORD i = 0; found && i < attributes->cAttr; ++i) {
        found = IsTimeStamp(attributes->rgAttr[i].pszObjId);
      }
    }
  }
  trust.closeMessage(message);
  trust.closeStore(store, 0);
  return found;
}

// Whether the file open as `file` is the one the running image was loaded from: the system
// compares the files behind a view of it and the image, whatever their names.
bool IsRunningImage(HANDLE file) {
  using AreMappedFilesTheSame = LONG(NTAPI*)(PVOID, PVOID);
  AreMappedFilesTheSame same = nullptr;
  const FileView view(file);
  return view.Data() != nullptr &&
         LookUp(::GetModuleHandleW(L"ntdll.dll"), "NtAreMappedFilesTheSame", same) &&
         same(::GetModuleHandleW(nullptr), const_cast<unsigned char*>(view.Data())) == 0;
}

// Not shared for writing or deletion: the file stays as it is, and at its name, while it is read.
constexpr DWORD kReadAccess = GENERIC_READ;
constexpr DWORD kReadShare = FILE_SHARE_READ;

std::optional<Publisher> PublisherOfFile(HANDLE file, const std::wstring& path) {
  Publisher publisher;
  const LONG verdict =
      file != INVALID_HANDLE_VALUE ? ReadSignature(file, path, publisher) : TRUST_E_NOSIGNATURE;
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

bool ReadSignedFacts(HANDLE file, const std::wstring& path, SignatureRead signature,
                     SignedFileFacts& facts) {
  facts = {};
  const TrustCalls* trust = signature != SignatureRead::kNone ? Trust() : nullptr;
  if (signature != SignatureRead::kNone && trust == nullptr) return false;
  {
    const FileView view(file);
    if (!view) return false;
    // The portable reader reads the headers from the bytes; nothing else here parses them.
    const std::optional<ProgramImage> image = ReadProgramImage(view.Bytes());
    if (!image) return true;  // no program file: no kind, no signature, no record
    facts.image = image->kind;
    facts.wholeImage = image->whole;
    facts.release = image->release;
    // One signer, whose names the table claims; with the digest checked, the system's verdict
    // names the signer below.
    if (trust != nullptr && image->signatureSize != 0) {
      facts.soleSignature = SignerClaimed(*trust, view.Data() + image->signatureOffset,
                                          static_cast<DWORD>(image->signatureSize), facts.signer);
    }
    facts.signatureValid = facts.soleSignature && signature == SignatureRead::kClaimed;
  }
  // The one hash of the file, where it decides.
  if (signature == SignatureRead::kVerified && facts.soleSignature) {
    facts.signatureValid = ReadSignature(file, path, facts.signer) == ERROR_SUCCESS;
  }
  return true;
}

// Whether the open file lies on a network volume: the system knows a protocol for it, or its
// volume is a share or a drive of the remote type. A server answers each read as it likes, so the
// bytes read there need not be the bytes of the image that was loaded.
bool IsOnRemoteVolume(HANDLE file) {
  FILE_REMOTE_PROTOCOL_INFO protocol;
  if (::GetFileInformationByHandleEx(file, FileRemoteProtocolInfo, &protocol, sizeof(protocol))) {
    return true;
  }
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
  if (length >= path.size()) {
    path.resize(length);
    length = ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
  }
  // A file whose path the system cannot tell is not known to be local.
  if (length == 0 || length >= path.size()) return true;
  path.resize(length);
  if (path.starts_with(L"\\\\?\\UNC\\") || !path.starts_with(L"\\\\?\\")) return true;
  // "C:\" of "\\?\C:\App\KTUpdate.exe": the root in the form every system takes.
  const std::wstring root = path.substr(4, 3);
  return root.size() < 3 || root[1] != L':' || root[2] != L'\\' ||
         ::GetDriveTypeW(root.c_str()) == DRIVE_REMOTE;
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
  // A signed image: its vendor is read only from the very file it was loaded from. Anything
  // else at its name (a file renamed there since the start, whoever signed it) installs nothing.
  const UniqueFile file = OpenOwnExecutable(kReadAccess, kReadShare, 0);
  if (!file || !IsRunningImage(file.get()) || IsOnRemoteVolume(file.get())) return Publisher{};
  // The name only names the file for the system's verdict, which reads it through the handle.
  return PublisherOfFile(file.get(), OwnExecutablePath()).value_or(Publisher{});
}

std::optional<Publisher> UpdaterPublisherAt(const DiskFilePath& path) {
  const UniqueFile file = OpenByName(path, kReadAccess, kReadShare, OPEN_EXISTING, 0);
  return PublisherOfFile(file.get(), path.Text());
}

}  // namespace ktupdate
