// What a program file (a PE image: a program or a DLL) says of itself, read from its bytes: its
// kind, whether it is whole, its certificate table and its version record. Portable: no Windows
// header, so that the reader also builds natively under the fuzzer.
//
// The bytes are whatever the file's author made them: every offset and length read from them is
// checked against the file's size before anything at it is read, and every loop is bounded by a
// count read from the file. Only headers are read, never a whole section: the file is hashed
// once, by the system, and never read through here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ktupdate {

// The release a file says it is, from its version record.
struct ReleaseRecord {
  // The fixed file version: major, minor, build and revision, 16 bits each, major highest, so
  // that versions compare as numbers.
  std::uint64_t version = 0;
  // From the record's first string table; each empty if it has none.
  std::wstring product;           // ProductName
  std::wstring originalFilename;  // OriginalFilename
  std::wstring internalName;      // InternalName
  bool operator==(const ReleaseRecord&) const = default;
};

// What a program is built as: the processor it runs on (the file header's machine) and whether
// it is a DLL rather than a program that starts on its own.
struct ImageKind {
  std::uint16_t machine = 0;
  bool dll = false;
  bool operator==(const ImageKind&) const = default;
};

struct ProgramImage {
  ImageKind kind;
  // Every byte the headers place in the file lies inside it: the headers, the section table,
  // each section's data and the certificate table. A truncated download is not whole.
  bool whole = false;
  // The certificate table's one signature (its DER bytes, as an offset and a length into the
  // file), when the table holds it and nothing else: one entry of signed data, whose length is
  // that of its signature (or that rounded up to 8 bytes), the table that rounded length, zero
  // bytes only after the signature, and the table at the very end of the file. The digest covers
  // none of the table: anything else in it, or after it, would be bytes nobody signed riding
  // along with a valid signature. A length of 0: no such signature.
  std::uint64_t signatureOffset = 0;
  std::uint64_t signatureSize = 0;
  // The version record: the first one of the first name and language of its resources.
  std::optional<ReleaseRecord> release;
};

// Reads the program file whose bytes, all of them, are `file`. Nothing when it is no PE image: no
// "MZ" header whose pointer leads to the "PE" signature, a file header and an optional header of
// 32 or 64 bits.
std::optional<ProgramImage> ReadProgramImage(std::span<const unsigned char> file);

}  // namespace ktupdate
