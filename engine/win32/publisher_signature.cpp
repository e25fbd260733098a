#include "engine/win32/publisher_signature.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "base/unique_handle.h"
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
  signer = {NameText(trust, certificate.Subject), NameText(trust, certificate.Issuer)};
  return !signer.subject.empty() && !signer.issuer.empty();
}

HWND NoWindow() { return reinterpret_cast<HWND>(INVALID_HANDLE_VALUE); }

// A read-only view of a whole file, through its handle; unmapped when this ends. Every read is
// bounds-checked: the file's bytes are whatever its author made them.
class FileView {
 public:
  explicit FileView(HANDLE file) {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(file, &size) || size.QuadPart <= 0) return;
    const UniqueKernelHandle mapping(
        ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) return;
    data_ =
        static_cast<const unsigned char*>(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    if (data_ != nullptr) size_ = static_cast<std::uint64_t>(size.QuadPart);
  }
  ~FileView() {
    if (data_ != nullptr) ::UnmapViewOfFile(data_);
  }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  const unsigned char* Data() const { return data_; }
  std::uint64_t Size() const { return size_; }
  // The `length` bytes at `offset`, or nullptr when they are not all in the file.
  const unsigned char* At(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size_ && length <= size_ - offset ? data_ + offset : nullptr;
  }
  template <typename Value>
  bool Read(std::uint64_t offset, Value& value) const {
    const unsigned char* bytes = At(offset, sizeof(Value));
    if (bytes != nullptr) memcpy(&value, bytes, sizeof(Value));
    return bytes != nullptr;
  }

 private:
  const unsigned char* data_ = nullptr;
  std::uint64_t size_ = 0;
};

// Where a program file keeps its certificate table (a file offset) and its resources (an address
// in the image), and its sections, which tell where an address lies in the file.
struct ImageLayout {
  IMAGE_DATA_DIRECTORY certificates = {};
  IMAGE_DATA_DIRECTORY resources = {};
  std::uint64_t sections = 0;
  unsigned sectionCount = 0;
};

bool ReadLayout(const FileView& view, ImageLayout& layout) {
  IMAGE_DOS_HEADER dos;
  DWORD signature = 0;
  IMAGE_FILE_HEADER header;
  WORD magic = 0;
  if (!view.Read(0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) return false;
  const std::uint64_t nt = static_cast<DWORD>(dos.e_lfanew);
  const std::uint64_t optional = nt + sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER);
  if (!view.Read(nt, signature) || signature != IMAGE_NT_SIGNATURE || !view.Read(nt + 4, header) ||
      !view.Read(optional, magic)) {
    return false;
  }
  const bool wide = magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  if (!wide && magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) return false;
  const std::uint64_t count =
      optional + (wide ? offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes)
                       : offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes));
  const std::uint64_t directories =
      optional + (wide ? offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory)
                       : offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory));
  DWORD directoryCount = 0;
  if (!view.Read(count, directoryCount)) return false;
  const auto directory = [&](unsigned index, IMAGE_DATA_DIRECTORY& entry) {
    return index >= directoryCount ||
           view.Read(directories + index * sizeof(IMAGE_DATA_DIRECTORY), entry);
  };
  layout.sections = optional + header.SizeOfOptionalHeader;
  layout.sectionCount = header.NumberOfSections;
  return directory(IMAGE_DIRECTORY_ENTRY_SECURITY, layout.certificates) &&
         directory(IMAGE_DIRECTORY_ENTRY_RESOURCE, layout.resources);
}

// The file offset of the image address `address`, where a section holds it in the file.
bool FileOffsetOf(const FileView& view, const ImageLayout& layout, DWORD address,
                  std::uint64_t& offset) {
  for (unsigned i = 0; i < layout.sectionCount; ++i) {
    IMAGE_SECTION_HEADER section;
    if (!view.Read(layout.sections + i * sizeof(section), section)) return false;
    if (address >= section.VirtualAddress &&
        address - section.VirtualAddress < section.SizeOfRawData) {
      offset = std::uint64_t{section.PointerToRawData} + (address - section.VirtualAddress);
      return true;
    }
  }
  return false;
}

// The signature in the certificate table (its DER bytes), when the table holds one signature and
// nothing else: one entry of signed data, whose length is that of its signature (or that rounded
// up to 8 bytes), the table that rounded length, zero bytes only after the signature, and the
// table at the end of the file. The digest covers none of the table: anything else in it would be
// bytes nobody signed, riding along with a valid signature.
const unsigned char* SoleSignature(const FileView& view, const IMAGE_DATA_DIRECTORY& table,
                                   DWORD& signatureSize) {
  const std::uint64_t start = table.VirtualAddress;
  const std::uint64_t size = table.Size;
  WIN_CERTIFICATE header;
  const unsigned char* der = view.At(start + 8, size >= 10 ? size - 8 : 0);
  if (size < 10 || start + size != view.Size() || der == nullptr || !view.Read(start, header) ||
      header.wCertificateType != WIN_CERT_TYPE_PKCS_SIGNED_DATA || der[0] != 0x30) {
    return nullptr;
  }
  // The DER length of the signed data: short form, or up to four bytes of long form.
  std::uint64_t length = der[1];
  std::uint64_t headerBytes = 2;
  if (length >= 0x80) {
    const unsigned lengthBytes = der[1] & 0x7F;
    if (lengthBytes == 0 || lengthBytes > 4 || size - 8 < 2 + lengthBytes) return nullptr;
    length = 0;
    for (unsigned i = 0; i < lengthBytes; ++i) length = (length << 8) | der[2 + i];
    headerBytes += lengthBytes;
  }
  const std::uint64_t end = 8 + headerBytes + length;
  if (end > size || ((end + 7) & ~std::uint64_t{7}) != size || header.dwLength < end ||
      header.dwLength > size) {
    return nullptr;
  }
  for (std::uint64_t i = end; i < size; ++i) {
    if (der[i - 8] != 0) return nullptr;
  }
  signatureSize = static_cast<DWORD>(headerBytes + length);
  return der;
}

// The names of the signer of the signed data `der`, when it has one signer and no signature
// nested in it, read without checking anything: what the file claims, for an early refusal or to
// tell whose file it is.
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
                NameText(trust, certificate->pCertInfo->Issuer)};
      found = !signer.subject.empty() && !signer.issuer.empty();
      trust.freeCertificate(certificate);
    }
    // A second signature rides in the unsigned attributes of the first (a time stamp may stand
    // there too, and is no signature of the file).
    bytes = 0;
    if (found &&
        trust.messageParameter(message, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &bytes)) {
      const std::unique_ptr<unsigned char[]> buffer(new unsigned char[bytes]);
      const auto* attributes = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.get());
      if (trust.messageParameter(message, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, buffer.get(), &bytes)) {
        for (DWORD i = 0; i < attributes->cAttr; ++i) {
          if (strcmp(attributes->rgAttr[i].pszObjId, "1.3.6.1.4.1.311.2.4.1") == 0) found = false;
        }
      }
    }
  }
  trust.closeMessage(message);
  trust.closeStore(store, 0);
  return found;
}

// One block of a version record (key, value, children), at an offset into the record.
struct VersionBlock {
  std::uint64_t end = 0;
  std::uint64_t key = 0;
  std::uint64_t value = 0;
  std::uint64_t valueBytes = 0;
  std::uint64_t children = 0;
};

constexpr std::uint64_t Align4(std::uint64_t offset) { return (offset + 3) & ~std::uint64_t{3}; }

// The string of UTF-16 units from `at` up to its terminating zero, or up to `end`: appended to
// `text` if given, and compared with `expected` if given (`same`: whether it is that string,
// ended by its zero). Returns the offset after its zero.
std::uint64_t TextAt(const unsigned char* record, std::uint64_t at, std::uint64_t end,
                     std::wstring* text, const wchar_t* expected = nullptr, bool* same = nullptr) {
  bool ended = false;
  for (; at + 2 <= end && !ended; at += 2) {
    const wchar_t unit = static_cast<wchar_t>(record[at] | (record[at + 1] << 8));
    ended = unit == 0;
    if (expected != nullptr) {
      *same = *same && *expected == unit;
      if (*expected != 0) ++expected;
    }
    if (!ended && text != nullptr) *text += unit;
  }
  if (expected != nullptr && !ended) *same = false;
  return ended ? at : at + 2;
}

bool KeyIs(const unsigned char* record, const VersionBlock& block, const wchar_t* key) {
  bool same = true;
  TextAt(record, block.key, block.end, nullptr, key, &same);
  return same;
}

bool ReadBlock(const unsigned char* record, std::uint64_t size, std::uint64_t at,
               VersionBlock& block) {
  if (at + 6 > size) return false;
  const auto word = [&](std::uint64_t offset) {
    return static_cast<std::uint64_t>(record[offset] | (record[offset + 1] << 8));
  };
  const std::uint64_t length = word(at);
  if (length < 6 || at + length > size) return false;
  block.end = at + length;
  block.key = at + 6;
  block.value = Align4(TextAt(record, block.key, block.end, nullptr));
  // A text value counts its length in characters, a binary one in bytes.
  block.valueBytes = word(at + 4) == 1 ? word(at + 2) * 2 : word(at + 2);
  if (block.value > block.end) block.value = block.end;
  if (block.valueBytes > block.end - block.value) block.valueBytes = block.end - block.value;
  block.children = Align4(block.value + block.valueBytes);
  return true;
}

// The ProductName of the first string table of a StringFileInfo block; empty when it has none.
std::wstring ProductNameIn(const unsigned char* record, const VersionBlock& strings) {
  VersionBlock table;
  if (!ReadBlock(record, strings.end, strings.children, table)) return {};
  VersionBlock entry;
  for (std::uint64_t at = table.children; ReadBlock(record, table.end, at, entry);
       at = Align4(entry.end)) {
    if (KeyIs(record, entry, L"ProductName")) {
      std::wstring product;
      TextAt(record, entry.value, entry.value + entry.valueBytes, &product);
      return product;
    }
  }
  return {};
}

// The release record of the file: its version resource (the first one of its first name and
// language), with the fixed file version and the product name.
std::optional<ReleaseRecord> ReleaseOf(const FileView& view, const ImageLayout& layout) {
  std::uint64_t root = 0;
  if (layout.resources.Size == 0 ||
      !FileOffsetOf(view, layout, layout.resources.VirtualAddress, root)) {
    return std::nullopt;
  }
  // Three levels: the type (the version record's), its first name, that name's first language.
  DWORD entry = 0;
  for (int level = 0; level < 3; ++level) {
    const std::uint64_t directory = root + (entry & 0x7FFFFFFF);
    IMAGE_RESOURCE_DIRECTORY header;
    if ((level > 0 && (entry & 0x80000000) == 0) || !view.Read(directory, header)) {
      return std::nullopt;
    }
    const unsigned named = header.NumberOfNamedEntries;
    const unsigned total = named + header.NumberOfIdEntries;
    bool found = false;
    for (unsigned i = level == 0 ? named : 0; i < total && !found; ++i) {
      IMAGE_RESOURCE_DIRECTORY_ENTRY item;
      if (!view.Read(directory + sizeof(header) + i * sizeof(item), item)) return std::nullopt;
      found = level > 0 || item.Name == reinterpret_cast<ULONG_PTR>(RT_VERSION);
      if (found) entry = item.OffsetToData;
    }
    if (!found) return std::nullopt;
  }
  IMAGE_RESOURCE_DATA_ENTRY data;
  std::uint64_t offset = 0;
  if ((entry & 0x80000000) != 0 || !view.Read(root + entry, data) ||
      !FileOffsetOf(view, layout, data.OffsetToData, offset)) {
    return std::nullopt;
  }
  const unsigned char* record = view.At(offset, data.Size);
  VersionBlock top;
  VS_FIXEDFILEINFO fixed;
  if (record == nullptr || !ReadBlock(record, data.Size, 0, top) ||
      !KeyIs(record, top, L"VS_VERSION_INFO") || top.valueBytes < sizeof(fixed)) {
    return std::nullopt;
  }
  memcpy(&fixed, record + top.value, sizeof(fixed));
  if (fixed.dwSignature != 0xFEEF04BD) return std::nullopt;
  ReleaseRecord release;
  release.version = (std::uint64_t{fixed.dwFileVersionMS} << 32) | fixed.dwFileVersionLS;
  VersionBlock child;
  for (std::uint64_t at = top.children; ReadBlock(record, top.end, at, child);
       at = Align4(child.end)) {
    if (KeyIs(record, child, L"StringFileInfo")) {
      release.product = ProductNameIn(record, child);
      break;
    }
  }
  return release;
}

// Whether the file open as `file` is the one the running image was loaded from: the system
// compares the files behind a view of it and the image, whatever their names.
bool IsRunningImage(HANDLE file) {
  using AreMappedFilesTheSame = LONG(NTAPI*)(PVOID, PVOID);
  AreMappedFilesTheSame same = nullptr;
  const FileView view(file);
  return view && LookUp(::GetModuleHandleW(L"ntdll.dll"), "NtAreMappedFilesTheSame", same) &&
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

bool ReadSignedFacts(HANDLE file, const std::wstring& path, bool checkDigest,
                     SignedFileFacts& facts) {
  facts = {};
  const TrustCalls* trust = Trust();
  if (trust == nullptr) return false;
  {
    const FileView view(file);
    if (!view) return false;
    ImageLayout layout;
    if (!ReadLayout(view, layout)) return true;  // no program: no signature, no record
    DWORD signatureSize = 0;
    const unsigned char* signature = SoleSignature(view, layout.certificates, signatureSize);
    // One signer, whose names the table claims; with the digest checked, the system's verdict
    // names the signer below.
    facts.soleSignature =
        signature != nullptr && SignerClaimed(*trust, signature, signatureSize, facts.signer);
    facts.signatureValid = facts.soleSignature && !checkDigest;
    facts.release = ReleaseOf(view, layout);
  }
  // The one hash of the file, where it decides.
  if (checkDigest && facts.soleSignature) {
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
