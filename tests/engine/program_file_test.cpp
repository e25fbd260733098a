// The portable reader of program files over real images (the test fixtures as built) and over
// those images broken one way at a time: every case reads within the bytes it is given (the
// native fuzz target, tests/fuzz/program_file_fuzz.cpp, runs the reader under the sanitizers).
#include "engine/program_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "tests/support/test_files.h"

namespace ktupdate {
namespace {

using testing::FixturePath;
using testing::ReadBytes;

std::optional<ProgramImage> Read(const std::string& bytes) {
  return ReadProgramImage(
      std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::uint32_t LongAt(const std::string& bytes, size_t offset) {
  std::uint32_t value = 0;
  memcpy(&value, &bytes[offset], sizeof(value));
  return value;
}
void PutLong(std::string& bytes, size_t offset, std::uint32_t value) {
  memcpy(&bytes[offset], &value, sizeof(value));
}
void PutWord(std::string& bytes, size_t offset, std::uint16_t value) {
  memcpy(&bytes[offset], &value, sizeof(value));
}

// Where the headers of an image lie, as the tests change them.
size_t NtHeader(const std::string& bytes) { return LongAt(bytes, 0x3C); }
size_t OptionalHeader(const std::string& bytes) { return NtHeader(bytes) + 24; }
bool Wide(const std::string& bytes) {
  return static_cast<unsigned char>(bytes[OptionalHeader(bytes)]) == 0x0B &&
         bytes[OptionalHeader(bytes) + 1] == 0x02;
}
size_t DirectoryEntry(const std::string& bytes, unsigned index) {
  return OptionalHeader(bytes) + (Wide(bytes) ? 112 : 96) + index * 8;
}
size_t SectionTable(const std::string& bytes) {
  std::uint16_t optionalSize = 0;
  memcpy(&optionalSize, &bytes[NtHeader(bytes) + 20], sizeof(optionalSize));
  return OptionalHeader(bytes) + optionalSize;
}
constexpr unsigned kCertificates = 4;
constexpr unsigned kResources = 2;

// A certificate table at the end of `bytes` whose one entry is signed data of `der`, rounded up
// to 8 bytes with zeros, and the directory pointing at it.
void AppendCertificateTable(std::string& bytes, const std::string& der) {
  bytes.resize((bytes.size() + 7) & ~size_t{7}, '\0');
  const size_t start = bytes.size();
  std::string entry(8, '\0');
  PutLong(entry, 0, static_cast<std::uint32_t>(8 + der.size()));
  PutWord(entry, 4, 0x0200);
  PutWord(entry, 6, 2);
  entry += der;
  entry.resize((entry.size() + 7) & ~size_t{7}, '\0');
  bytes += entry;
  PutLong(bytes, DirectoryEntry(bytes, kCertificates), static_cast<std::uint32_t>(start));
  PutLong(bytes, DirectoryEntry(bytes, kCertificates) + 4,
          static_cast<std::uint32_t>(entry.size()));
}
// Signed data of 5 bytes in all, in the DER short form (the reader looks only at its length).
const std::string kSmallDer("\x30\x03\x02\x01\x00", 5);

TEST(ProgramFile, ReadsTheRealImages) {
  const std::string program = ReadBytes(FixturePath(L"release_app_2_0.exe")).value_or("");
  const std::string internal = ReadBytes(FixturePath(L"release_app_2_0_internal.exe")).value_or("");
  const std::string dll = ReadBytes(FixturePath(L"release_app_dll_2_0.dll")).value_or("");
  const std::string plain = ReadBytes(FixturePath(L"recording_main.exe")).value_or("");
  ASSERT_FALSE(program.empty() || internal.empty() || dll.empty() || plain.empty());

  const std::optional<ProgramImage> release = Read(program);
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->kind, (ImageKind{.machine = 0x8664, .dll = false}));
  EXPECT_TRUE(release->whole);
  EXPECT_EQ(release->signatureSize, 0u);
  ASSERT_TRUE(release->release.has_value());
  EXPECT_EQ(release->release->version, std::uint64_t{2} << 48);
  EXPECT_EQ(release->release->product, L"KT Test App");
  EXPECT_EQ(release->release->originalFilename, L"KTTestApp.exe");
  EXPECT_EQ(release->release->internalName, L"");

  const std::optional<ProgramImage> named = Read(internal);
  ASSERT_TRUE(named && named->release);
  EXPECT_EQ(named->release->originalFilename, L"");
  EXPECT_EQ(named->release->internalName, L"kttestapp.EXE");

  const std::optional<ProgramImage> library = Read(dll);
  ASSERT_TRUE(library.has_value());
  EXPECT_EQ(library->kind, (ImageKind{.machine = 0x8664, .dll = true}));
  EXPECT_TRUE(library->whole);
  ASSERT_TRUE(library->release.has_value());
  EXPECT_EQ(library->release->product, L"KT Test App");

  const std::optional<ProgramImage> unrecorded = Read(plain);
  ASSERT_TRUE(unrecorded.has_value());
  EXPECT_TRUE(unrecorded->whole);
  EXPECT_FALSE(unrecorded->release.has_value());
}

TEST(ProgramFile, BrokenImages) {
  const std::string image = ReadBytes(FixturePath(L"release_app_2_0.exe")).value_or("");
  ASSERT_GT(image.size(), 4096u);
  struct Expected {
    bool program = true;  // read as a PE image at all
    bool whole = true;
    std::uint64_t signatureSize = 0;
    bool release = true;
  };
  const struct {
    const char* what;
    std::function<void(std::string&)> breakIt;
    Expected expected;
  } cases[] = {
      {.what = "the image as built", .breakIt = [](std::string&) {}, .expected = {}},
      {.what = "bytes appended after the image (an overlay)",
       .breakIt = [](std::string& b) { b += std::string(1000, 'x'); },
       .expected = {}},
      {.what = "random bytes",
       .breakIt = [](std::string& b) { b = std::string(4096, '\x5A'); },
       .expected = {.program = false, .whole = false, .release = false}},
      {.what = "empty",
       .breakIt = [](std::string& b) { b.clear(); },
       .expected = {.program = false, .whole = false, .release = false}},
      {.what = "no MZ",
       .breakIt = [](std::string& b) { b[0] = 'Z'; },
       .expected = {.program = false, .whole = false, .release = false}},
      {.what = "the PE header's pointer past the end",
       .breakIt = [](std::string& b) { PutLong(b, 0x3C, 0xFFFFFFF0); },
       .expected = {.program = false, .whole = false, .release = false}},
      {.what = "no PE signature",
       .breakIt = [](std::string& b) { b[NtHeader(b)] = 'X'; },
       .expected = {.program = false, .whole = false, .release = false}},
      {.what = "an optional header of no known kind",
       .breakIt = [](std::string& b) { PutWord(b, OptionalHeader(b), 0x0107); },
       .expected = {.program = false, .whole = false, .release = false}},
      {.what = "cut inside its headers",
       .breakIt = [](std::string& b) { b.resize(NtHeader(b) + 40); },
       .expected = {.program = false, .whole = false, .release = false}},
      {.what = "truncated to half (a download cut short)",
       .breakIt = [](std::string& b) { b.resize(b.size() / 2); },
       .expected = {.whole = false}},
      {.what = "its last byte missing",
       .breakIt = [](std::string& b) { b.pop_back(); },
       .expected = {.whole = false}},
      {.what = "a section's data placed past the end",
       .breakIt = [](std::string& b) { PutLong(b, SectionTable(b) + 20, 0x7FFFFFF0); },
       .expected = {.whole = false}},
      {.what = "headers larger than the file",
       .breakIt = [](std::string& b) { PutLong(b, OptionalHeader(b) + 60, 0xFFFFFFFF); },
       .expected = {.whole = false}},
      {.what = "65,535 sections",
       .breakIt = [](std::string& b) { PutWord(b, NtHeader(b) + 6, 0xFFFF); },
       .expected = {.whole = false}},
      {.what = "resources at an address no section holds",
       .breakIt = [](std::string& b) { PutLong(b, DirectoryEntry(b, kResources), 0x7FFFFFF0); },
       .expected = {.release = false}},
      {.what = "a version record without its fixed part's signature",
       .breakIt =
           [](std::string& b) {
             const size_t fixed = b.find("\xBD\x04\xEF\xFE");
             if (fixed != std::string::npos) b[fixed] = 0;
           },
       .expected = {.release = false}},
      {.what = "a certificate table past the end",
       .breakIt =
           [](std::string& b) {
             PutLong(b, DirectoryEntry(b, kCertificates), static_cast<std::uint32_t>(b.size()));
             PutLong(b, DirectoryEntry(b, kCertificates) + 4, 16);
           },
       .expected = {.whole = false}},
      {.what = "a certificate table of one signature",
       .breakIt = [](std::string& b) { AppendCertificateTable(b, kSmallDer); },
       .expected = {.signatureSize = 5}},
      {.what = "a certificate table that does not end the file (bytes appended after it)",
       .breakIt =
           [](std::string& b) {
             AppendCertificateTable(b, kSmallDer);
             b += std::string(8, '\0');
           },
       .expected = {}},
      {.what = "a byte other than zero in the signature's rounding",
       .breakIt =
           [](std::string& b) {
             AppendCertificateTable(b, kSmallDer);
             b.back() = 'x';
           },
       .expected = {}},
      {.what = "a table longer than its signature rounded up",
       .breakIt =
           [](std::string& b) {
             AppendCertificateTable(b, kSmallDer);
             b += std::string(8, '\0');
             PutLong(b, DirectoryEntry(b, kCertificates) + 4,
                     LongAt(b, DirectoryEntry(b, kCertificates) + 4) + 8);
           },
       .expected = {}},
      {.what = "an entry that is no signed data",
       .breakIt =
           [](std::string& b) {
             AppendCertificateTable(b, kSmallDer);
             PutWord(b, LongAt(b, DirectoryEntry(b, kCertificates)) + 6, 1);
           },
       .expected = {}},
      {.what = "a signature whose length runs past the table",
       .breakIt =
           [](std::string& b) {
             AppendCertificateTable(b, std::string("\x30\x84\x7F\xFF\xFF\xFF", 6));
           },
       .expected = {}},
      {.what = "a signature in DER's long form",
       .breakIt =
           [](std::string& b) {
             AppendCertificateTable(b, std::string("\x30\x82\x00\x03\x02\x01\x00", 7));
           },
       .expected = {.signatureSize = 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = image;
    c.breakIt(bytes);
    const std::optional<ProgramImage> read = Read(bytes);
    EXPECT_EQ(read.has_value(), c.expected.program);
    if (!read) continue;
    EXPECT_EQ(read->whole, c.expected.whole);
    EXPECT_EQ(read->signatureSize, c.expected.signatureSize);
    EXPECT_EQ(read->release.has_value(), c.expected.release);
    // The signature, where one is found, lies inside the bytes.
    EXPECT_LE(read->signatureOffset + read->signatureSize, bytes.size());
  }
}

}  // namespace
}  // namespace ktupdate
