#include "engine/program_file.h"

#include <cstddef>

namespace ktupdate {
namespace {

// The offsets of the PE format (Microsoft's "PE Format" page), as the file lays them out.
constexpr std::uint64_t kDosNewHeader = 0x3C;         // e_lfanew: where the "PE" signature is
constexpr std::uint64_t kFileHeaderSize = 20;         // IMAGE_FILE_HEADER
constexpr std::uint64_t kSectionHeaderSize = 40;      // IMAGE_SECTION_HEADER
constexpr std::uint64_t kSymbolSize = 18;             // IMAGE_SYMBOL
constexpr std::uint64_t kResourceDirectorySize = 16;  // IMAGE_RESOURCE_DIRECTORY
constexpr std::uint64_t kResourceEntrySize = 8;       // IMAGE_RESOURCE_DIRECTORY_ENTRY
constexpr std::uint16_t kOptional32 = 0x10B;
constexpr std::uint16_t kOptional64 = 0x20B;
constexpr std::uint16_t kDllCharacteristic = 0x2000;  // IMAGE_FILE_DLL
constexpr unsigned kResourceDirectoryIndex = 2;
constexpr unsigned kCertificateDirectoryIndex = 4;
constexpr std::uint32_t kVersionResourceType = 16;   // RT_VERSION
constexpr std::uint16_t kSignedDataCertificate = 2;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr std::uint64_t kFixedInfoSize = 52;  // VS_FIXEDFILEINFO

// The file's bytes, read only where they are: each read says whether all it asked for is there.
class Bytes {
 public:
  explicit Bytes(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  std::uint64_t Size() const { return bytes_.size(); }
  bool Has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= Size() && length <= Size() - offset;
  }
  bool Word(std::uint64_t offset, std::uint16_t& value) const {
    if (!Has(offset, 2)) return false;
    value = static_cast<std::uint16_t>(bytes_[offset] | (bytes_[offset + 1] << 8));
    return true;
  }
  bool Long(std::uint64_t offset, std::uint32_t& value) const {
    std::uint16_t low = 0;
    std::uint16_t high = 0;
    if (!Word(offset, low) || !Word(offset + 2, high)) return false;
    value = (std::uint32_t{high} << 16) | low;
    return true;
  }
  unsigned char At(std::uint64_t offset) const { return bytes_[offset]; }  // after Has only

 private:
  std::span<const unsigned char> bytes_;
};

struct Section {
  std::uint32_t address = 0;  // in the image
  std::uint32_t rawSize = 0;
  std::uint32_t rawOffset = 0;  // in the file
};

struct Directory {
  std::uint32_t start = 0;  // an address in the image; for the certificate table a file offset
  std::uint32_t size = 0;
};

struct Headers {
  ImageKind kind;
  std::uint64_t sectionTable = 0;
  std::uint16_t sectionCount = 0;
  std::uint32_t headersSize = 0;
  std::uint32_t symbolTable = 0;  // a file offset; 0 for none
  std::uint32_t symbolCount = 0;
  Directory resources;
  Directory certificates;
};

bool ReadHeaders(const Bytes& file, Headers& headers) {
  std::uint16_t dosMagic = 0;
  std::uint32_t nt = 0;
  std::uint32_t signature = 0;
  if (!file.Word(0, dosMagic) || dosMagic != 0x5A4D || !file.Long(kDosNewHeader, nt) ||
      !file.Long(nt, signature) || signature != 0x00004550) {
    return false;
  }
  const std::uint64_t fileHeader = std::uint64_t{nt} + 4;
  const std::uint64_t optional = fileHeader + kFileHeaderSize;
  std::uint16_t characteristics = 0;
  std::uint16_t optionalSize = 0;
  std::uint16_t magic = 0;
  if (!file.Word(fileHeader, headers.kind.machine) ||
      !file.Word(fileHeader + 2, headers.sectionCount) ||
      !file.Long(fileHeader + 8, headers.symbolTable) ||
      !file.Long(fileHeader + 12, headers.symbolCount) ||
      !file.Word(fileHeader + 16, optionalSize) || !file.Word(fileHeader + 18, characteristics) ||
      !file.Word(optional, magic) || (magic != kOptional32 && magic != kOptional64) ||
      !file.Long(optional + 60, headers.headersSize)) {
    return false;
  }
  headers.kind.dll = (characteristics & kDllCharacteristic) != 0;
  headers.sectionTable = optional + optionalSize;
  const bool wide = magic == kOptional64;
  const std::uint64_t directoryCountAt = optional + (wide ? 108 : 92);
  const std::uint64_t directories = optional + (wide ? 112 : 96);
  std::uint32_t directoryCount = 0;
  if (!file.Long(directoryCountAt, directoryCount)) return false;
  // A directory past the count is empty; one within it must be in the file.
  const auto directory = [&](std::uint64_t index, Directory& entry) {
    return index >= directoryCount || (file.Long(directories + index * 8, entry.start) &&
                                       file.Long(directories + index * 8 + 4, entry.size));
  };
  return directory(kResourceDirectoryIndex, headers.resources) &&
         directory(kCertificateDirectoryIndex, headers.certificates);
}

bool ReadSection(const Bytes& file, const Headers& headers, unsigned index, Section& section) {
  const std::uint64_t at = headers.sectionTable + index * kSectionHeaderSize;
  return file.Long(at + 12, section.address) && file.Long(at + 16, section.rawSize) &&
         file.Long(at + 20, section.rawOffset);
}

// Whether every byte the headers place in the file lies inside it.
bool IsWhole(const Bytes& file, const Headers& headers) {
  if (headers.headersSize > file.Size() ||
      !file.Has(headers.sectionTable, headers.sectionCount * kSectionHeaderSize)) {
    return false;
  }
  for (unsigned i = 0; i < headers.sectionCount; ++i) {
    Section section;
    if (!ReadSection(file, headers, i, section) ||
        (section.rawSize != 0 && !file.Has(section.rawOffset, section.rawSize))) {
      return false;
    }
  }
  // An image built with its symbols keeps them after the sections, followed by their names: the
  // table of names starts with its own length.
  if (headers.symbolTable != 0) {
    const std::uint64_t names = headers.symbolTable + headers.symbolCount * kSymbolSize;
    std::uint32_t namesSize = 0;
    if (!file.Long(names, namesSize) || !file.Has(names, namesSize)) return false;
  }
  return headers.certificates.size == 0 ||
         file.Has(headers.certificates.start, headers.certificates.size);
}

// The file offset of the image address `address`, where a section holds it in the file.
bool FileOffsetOf(const Bytes& file, const Headers& headers, std::uint32_t address,
                  std::uint64_t& offset) {
  for (unsigned i = 0; i < headers.sectionCount; ++i) {
    Section section;
    if (!ReadSection(file, headers, i, section)) return false;
    if (address >= section.address && address - section.address < section.rawSize) {
      offset = std::uint64_t{section.rawOffset} + (address - section.address);
      return true;
    }
  }
  return false;
}

// The signature in the certificate table, as ProgramImage::signatureOffset describes it.
void FindSoleSignature(const Bytes& file, const Directory& table, ProgramImage& image) {
  const std::uint64_t start = table.start;
  const std::uint64_t size = table.size;
  std::uint32_t entryLength = 0;
  std::uint16_t type = 0;
  if (size < 10 || start + size != file.Size() || !file.Long(start, entryLength) ||
      !file.Word(start + 6, type) || type != kSignedDataCertificate) {
    return;
  }
  const std::uint64_t der = start + 8;
  if (file.At(der) != 0x30) return;
  // The DER length of the signed data: short form, or up to four bytes of long form.
  std::uint64_t length = file.At(der + 1);
  std::uint64_t headerBytes = 2;
  if (length >= 0x80) {
    const unsigned lengthBytes = length & 0x7F;
    if (lengthBytes == 0 || lengthBytes > 4 || size - 8 < 2 + lengthBytes) return;
    length = 0;
    for (unsigned i = 0; i < lengthBytes; ++i) length = (length << 8) | file.At(der + 2 + i);
    headerBytes += lengthBytes;
  }
  const std::uint64_t end = 8 + headerBytes + length;
  if (end > size || ((end + 7) & ~std::uint64_t{7}) != size || entryLength < end ||
      entryLength > size) {
    return;
  }
  for (std::uint64_t i = end; i < size; ++i) {
    if (file.At(start + i) != 0) return;
  }
  image.signatureOffset = der;
  image.signatureSize = headerBytes + length;
}

// One block of a version record (key, value, children), as offsets into the file, all inside
// its parent block.
struct VersionBlock {
  std::uint64_t end = 0;
  std::uint64_t key = 0;
  std::uint64_t value = 0;
  std::uint64_t valueBytes = 0;
  std::uint64_t children = 0;
};

constexpr std::uint64_t Align4(std::uint64_t offset, std::uint64_t base) {
  return base + ((offset - base + 3) & ~std::uint64_t{3});
}

// The string of UTF-16 units from `at` up to its terminating zero, or up to `end`: appended to
// `text` if given. Returns the offset after its zero (or `end`).
std::uint64_t TextAt(const Bytes& file, std::uint64_t at, std::uint64_t end, std::wstring* text) {
  std::uint16_t unit = 0;
  for (; at + 2 <= end && file.Word(at, unit); at += 2) {
    if (unit == 0) return at + 2;
    if (text != nullptr) *text += static_cast<wchar_t>(unit);
  }
  return end;
}

bool KeyIs(const Bytes& file, const VersionBlock& block, std::wstring_view key) {
  std::wstring text;
  TextAt(file, block.key, block.value, &text);
  return text == key;
}

// The block at `at`, inside the record that starts at `record` and ends at `end`.
bool ReadBlock(const Bytes& file, std::uint64_t record, std::uint64_t end, std::uint64_t at,
               VersionBlock& block) {
  std::uint16_t length = 0;
  std::uint16_t valueLength = 0;
  std::uint16_t textValue = 0;
  if (at + 6 > end || !file.Word(at, length) || !file.Word(at + 2, valueLength) ||
      !file.Word(at + 4, textValue) || length < 6 || length > end - at) {
    return false;
  }
  block.end = at + length;
  block.key = at + 6;
  block.value = Align4(TextAt(file, block.key, block.end, nullptr), record);
  // A text value counts its length in characters, a binary one in bytes.
  block.valueBytes = textValue == 1 ? std::uint64_t{valueLength} * 2 : valueLength;
  if (block.value > block.end) block.value = block.end;
  if (block.valueBytes > block.end - block.value) block.valueBytes = block.end - block.value;
  block.children = Align4(block.value + block.valueBytes, record);
  return true;
}

// The names of the first string table of a StringFileInfo block.
void ReadStringTable(const Bytes& file, std::uint64_t record, const VersionBlock& strings,
                     ReleaseRecord& release) {
  VersionBlock table;
  if (!ReadBlock(file, record, strings.end, strings.children, table)) return;
  VersionBlock entry;
  for (std::uint64_t at = table.children; ReadBlock(file, record, table.end, at, entry);
       at = Align4(entry.end, record)) {
    const std::uint64_t end = entry.value + entry.valueBytes;
    if (KeyIs(file, entry, L"ProductName")) {
      TextAt(file, entry.value, end, &release.product);
    } else if (KeyIs(file, entry, L"OriginalFilename")) {
      TextAt(file, entry.value, end, &release.originalFilename);
    } else if (KeyIs(file, entry, L"InternalName")) {
      TextAt(file, entry.value, end, &release.internalName);
    }
  }
}

// The offset of the version resource's data and its size: three levels of directories (the
// type, its first name, that name's first language) from the resources' root.
bool FindVersionResource(const Bytes& file, const Headers& headers, std::uint64_t& offset,
                         std::uint32_t& size) {
  std::uint64_t root = 0;
  if (headers.resources.size == 0 || !FileOffsetOf(file, headers, headers.resources.start, root)) {
    return false;
  }
  std::uint32_t entry = 0;
  for (int level = 0; level < 3; ++level) {
    // Below the type, each entry must lead to a directory.
    if (level > 0 && (entry & 0x80000000) == 0) return false;
    const std::uint64_t directory = root + (entry & 0x7FFFFFFF);
    std::uint16_t named = 0;
    std::uint16_t numbered = 0;
    if (!file.Word(directory + 12, named) || !file.Word(directory + 14, numbered)) return false;
    const unsigned total = unsigned{named} + numbered;
    bool found = false;
    for (unsigned i = level == 0 ? named : 0; i < total && !found; ++i) {
      const std::uint64_t item = directory + kResourceDirectorySize + i * kResourceEntrySize;
      std::uint32_t name = 0;
      if (!file.Long(item, name) || !file.Long(item + 4, entry)) return false;
      found = level > 0 || name == kVersionResourceType;
    }
    if (!found) return false;
  }
  std::uint32_t dataAddress = 0;
  return (entry & 0x80000000) == 0 && file.Long(root + entry, dataAddress) &&
         file.Long(root + entry + 4, size) && FileOffsetOf(file, headers, dataAddress, offset) &&
         file.Has(offset, size);
}

std::optional<ReleaseRecord> ReadRelease(const Bytes& file, const Headers& headers) {
  std::uint64_t record = 0;
  std::uint32_t size = 0;
  if (!FindVersionResource(file, headers, record, size)) return std::nullopt;
  const std::uint64_t end = record + size;
  VersionBlock top;
  std::uint32_t signature = 0;
  std::uint32_t versionHigh = 0;
  std::uint32_t versionLow = 0;
  if (!ReadBlock(file, record, end, record, top) || !KeyIs(file, top, L"VS_VERSION_INFO") ||
      top.valueBytes < kFixedInfoSize || !file.Long(top.value, signature) ||
      signature != kFixedInfoSignature || !file.Long(top.value + 8, versionHigh) ||
      !file.Long(top.value + 12, versionLow)) {
    return std::nullopt;
  }
  ReleaseRecord release;
  release.version = (std::uint64_t{versionHigh} << 32) | versionLow;
  VersionBlock child;
  for (std::uint64_t at = top.children; ReadBlock(file, record, top.end, at, child);
       at = Align4(child.end, record)) {
    if (KeyIs(file, child, L"StringFileInfo")) {
      ReadStringTable(file, record, child, release);
      break;
    }
  }
  return release;
}

}  // namespace

std::optional<ProgramImage> ReadProgramImage(std::span<const unsigned char> bytes) {
  const Bytes file(bytes);
  Headers headers;
  if (!ReadHeaders(file, headers)) return std::nullopt;
  ProgramImage image;
  image.kind = headers.kind;
  image.whole = IsWhole(file, headers);
  FindSoleSignature(file, headers.certificates, image);
  image.release = ReadRelease(file, headers);
  return image;
}

}  // namespace ktupdate
