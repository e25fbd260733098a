// The vendor's signature on real files, signed at test time (make_test_signatures.sh): the
// system's verdict and the signer's names, and the replacement and the restore as a signed and an
// unsigned updater make them. Wine verifies digests and finds missing signatures but does not
// judge a chain's trust; the one case that hangs on trust alone runs only on Windows, where the
// test root must be trusted (the Windows workflow installs it).
#include "engine/win32/publisher_signature.h"

#include <gtest/gtest.h>
#include <wintrust.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>

#include "engine/helper_files.h"
#include "engine/replacement.h"
#include "engine/update_run.h"
#include "engine/vendor_rule.h"
#include "engine/win32/file_system.h"
#include "engine/win32/main_program.h"
#include "engine/win32/program_start.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/recording_status.h"
#include "tests/support/test_files.h"

namespace ktupdate {
namespace {

using namespace std::chrono_literals;
using testing::PathExists;
using testing::Quoted;
using testing::ReadBytes;
using testing::RecordedStarts;
using testing::RecordingMainProgram;
using testing::TempFolder;
using testing::Utf8;
using testing::WaitUntil;
using testing::WriteBytes;

std::wstring Signed(const std::wstring& name) { return testing::FixturePath(L"signed\\" + name); }

// The publishers' names; their root's key is the system's to read (Publisher::Is compares the
// names alone where one side has none).
const Publisher kA{L"CN=Publisher A, O=Publisher A Ltd, C=CN",
                   L"CN=KTUpdate Test Root, O=KTUpdate Tests", ""};
const Publisher kB{L"CN=Publisher B, O=Publisher B Ltd, C=CN",
                   L"CN=KTUpdate Test Root, O=KTUpdate Tests", ""};

std::string Bytes(const std::wstring& signedName) {
  return ReadBytes(Signed(signedName)).value_or("");
}

// A signed file with one byte of what the signature covers changed afterwards: in version 2's
// mark at its end, or for a release in its DOS stub's text.
std::string Tampered(const std::wstring& signedName = L"main-v2-A.exe") {
  std::string bytes = Bytes(signedName);
  const size_t version = bytes.rfind("version 2");
  const size_t stub = bytes.find("DOS mode");
  if (version != std::string::npos) {
    bytes[version + 8] = '3';
  } else if (stub != std::string::npos) {
    bytes[stub] = 'd';
  }
  return bytes;
}

// 4 KiB of random bytes, the same at every run: a download that is no program at all.
std::string RandomBytes() {
  std::mt19937 random(30);
  std::string bytes(4096, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// `bytes` (a signed program) with its certificate table changed after signing, where the digest
// covers nothing: `extra` bytes added inside the signature's entry (its length grown with the
// table), after it (only the table grown), after the table (its size unchanged, so that it no
// longer ends the file), or the last byte of the signature's zero padding set.
enum class Padding { kInsideEntry, kAfterEntry, kAfterTable, kInRounding };
std::string Padded(std::string bytes, Padding padding) {
  DWORD header = 0;
  WORD magic = 0;
  memcpy(&header, &bytes[0x3C], sizeof(header));
  memcpy(&magic, &bytes[header + 24], sizeof(magic));
  const size_t directory = header + 24 + (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? 112 : 96) +
                           IMAGE_DIRECTORY_ENTRY_SECURITY * sizeof(IMAGE_DATA_DIRECTORY);
  IMAGE_DATA_DIRECTORY table;
  memcpy(&table, &bytes[directory], sizeof(table));
  WIN_CERTIFICATE entry;
  memcpy(&entry, &bytes[table.VirtualAddress], sizeof(entry));
  if (padding == Padding::kInRounding) {
    bytes.back() = 'x';
    return bytes;
  }
  if (padding == Padding::kAfterTable) return bytes + std::string(8, '\0');
  const std::string extra =
      padding == Padding::kInsideEntry ? std::string("payload!") : std::string(8, '\0');
  bytes += extra;
  table.Size += extra.size();
  if (padding == Padding::kInsideEntry) entry.dwLength += extra.size();
  memcpy(&bytes[directory], &table, sizeof(table));
  memcpy(&bytes[table.VirtualAddress], &entry, sizeof(entry));
  return bytes;
}

LONG VerdictOn(const std::wstring& path, Publisher& signer) {
  const UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  return ReadSignature(file.get(), path, signer);
}

class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PathExists(Signed(L"main-v1-A.exe")))
        << "no signed files: the signing_setup test makes them";
    // On Windows the system judges the chain, and the files of A and B pass only where the test
    // root is trusted.
    Publisher signer;
    ASSERT_NE(VerdictOn(Signed(L"main-v1-A.exe"), signer), CERT_E_UNTRUSTEDROOT)
        << "the test root is not trusted here; as an administrator: certutil -addstore Root "
        << Utf8(Signed(L"test-root.cer"));
  }
};

TEST_F(Signatures, TheSystemsVerdictAndTheSignersNames) {
  TempFolder folder;
  const std::wstring unsignedFile = folder / L"unsigned.exe";
  const std::wstring tampered = folder / L"tampered.exe";
  const std::wstring padded = folder / L"padded.exe";
  WriteBytes(unsignedFile, RecordingMainProgram(2));
  WriteBytes(tampered, Tampered());
  WriteBytes(padded, Padded(Bytes(L"main-v2-A.exe"), Padding::kInsideEntry));
  const struct {
    const char* what;
    std::wstring path;
    LONG verdict;
    Publisher signer;
  } cases[] = {
      {.what = "signed by A",
       .path = Signed(L"main-v2-A.exe"),
       .verdict = ERROR_SUCCESS,
       .signer = kA},
      // A new key and serial number under the same names: the same publisher.
      {.what = "signed with A's renewed certificate",
       .path = Signed(L"main-v2-A-renewed.exe"),
       .verdict = ERROR_SUCCESS,
       .signer = kA},
      {.what = "signed by B",
       .path = Signed(L"main-v2-B.exe"),
       .verdict = ERROR_SUCCESS,
       .signer = kB},
      {.what = "the updater signed by A",
       .path = Signed(L"KTUpdate-A.exe"),
       .verdict = ERROR_SUCCESS,
       .signer = kA},
      {.what = "unsigned", .path = unsignedFile, .verdict = TRUST_E_NOSIGNATURE, .signer = {}},
      {.what = "a byte changed after signing",
       .path = tampered,
       .verdict = TRUST_E_BAD_DIGEST,
       .signer = {}},
      // The digest leaves the table out: the system's verdict does not see the padding (on
      // Windows, only where a policy asks it to), so the updater looks at the table itself.
      {.what = "a certificate table padded after signing",
       .path = padded,
       .verdict = ERROR_SUCCESS,
       .signer = kA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Publisher signer;
    EXPECT_EQ(VerdictOn(c.path, signer), c.verdict);
    if (c.verdict == ERROR_SUCCESS) {
      EXPECT_TRUE(signer.Is(c.signer)) << Utf8(signer.subject);
      EXPECT_FALSE(signer.rootKey.empty()) << "no root read from the chain";
    }
  }
}

// A certificate with A's names from another authority of the test root's name: the names match,
// so the system's verdict on the chain tells it from A's, and where the system trusts that root
// too (a root added to the account's own store), the root's key does. Wine gives no verdict on
// trust, but builds the chain.
TEST_F(Signatures, AnotherAuthorityWithTheSameNamesHasAnotherRoot) {
  Publisher signer, signerOfA;
  const LONG verdict = VerdictOn(Signed(L"main-v2-rogue.exe"), signer);
  ASSERT_EQ(VerdictOn(Signed(L"main-v2-A.exe"), signerOfA), ERROR_SUCCESS);
  if (verdict == ERROR_SUCCESS) {
    EXPECT_TRUE(signer.subject == kA.subject && signer.issuer == kA.issuer);
    EXPECT_FALSE(signer.Is(signerOfA)) << "the same root's key read for another root";
  }
  if (testing::RunsUnderWine()) {
    EXPECT_EQ(verdict, ERROR_SUCCESS) << "Wine now judges trust: this test can tell more";
    GTEST_SKIP() << "Wine does not judge a chain's trust; its refusal shows on Windows";
  }
  EXPECT_NE(verdict, ERROR_SUCCESS);
}

// The updater stands in: the running test program is unsigned, so the file system is told which
// file's signature is the updater's.
const std::wstring kUnsignedUpdater = L"recording_main.exe";
const std::wstring kSignedUpdater = L"signed\\KTUpdate-A.exe";

// The bound only catches a start that never comes: with a second whole suite running beside it, a
// start was once not recorded within 20 s.
std::vector<std::wstring> StartsAfterRun(const std::wstring& mainPath, bool expectStart) {
  if (expectStart) WaitUntil([&] { return !RecordedStarts(mainPath).empty(); }, 60s);
  ::Sleep(expectStart ? 300 : 1000);
  return RecordedStarts(mainPath);
}

TEST_F(Signatures, ASignedUpdaterInstallsOnlyWhatItsVendorRuleAllows) {
  const std::string v1 = RecordingMainProgram(1), v2 = RecordingMainProgram(2);
  const std::string v1A = Bytes(L"main-v1-A.exe"), v1B = Bytes(L"main-v1-B.exe");
  const std::string v2A = Bytes(L"main-v2-A.exe"), v2B = Bytes(L"main-v2-B.exe");
  // Releases with version records (KT Test App 1.2.0.0, 2.0.0.0, 2.0.0.1, all KTTestApp.exe;
  // Other App 2.0.0.0; the product's helper KTHelper.exe 2.0.0.0, its DLL 2.0.0.0).
  const std::string app12 = Bytes(L"app_1_2-A.exe"), app20 = Bytes(L"app_2_0-A.exe");
  const std::string app2001 = Bytes(L"app_2_0_0_1-A.exe"), other20 = Bytes(L"other_2_0-A.exe");
  const std::string updaterA = Bytes(L"KTUpdate-A.exe");
  const std::string v2Half = v2.substr(0, v2.size() / 2);
  const struct {
    const char* what;
    std::wstring updater;
    std::optional<std::string> main;
    std::string newFile;
    const wchar_t* status;  // "完成" when replaced, else the refusal's text
    std::wstring mainName = L"Main.exe";
    std::optional<std::string> backup = std::nullopt;  // what stands at the backup path first
    // Refused before anything is touched; only the digest of the copy that moves can refuse a
    // file changed after signing, and the old program is then put back from its backup.
    bool refusedAtOnce = true;
  } cases[] = {
      {.what = "an unsigned updater installs an unsigned file",
       .updater = kUnsignedUpdater,
       .main = v1,
       .newFile = v2,
       .status = L"完成"},
      {.what = "an unsigned updater installs any publisher's file over any other's",
       .updater = kUnsignedUpdater,
       .main = v1A,
       .newFile = v2B,
       .status = L"完成"},
      {.what = "an unsigned updater installs an older release",
       .updater = kUnsignedUpdater,
       .main = app20,
       .newFile = app12,
       .status = L"完成"},
      {.what = "an unsigned updater installs any file over a file that is no program",
       .updater = kUnsignedUpdater,
       .main = "notes, version 1",
       .newFile = "notes, version 2",
       .status = L"完成",
       .mainName = L"notes.txt"},
      {.what = "an unsigned updater refuses random bytes in place of a program",
       .updater = kUnsignedUpdater,
       .main = v1,
       .newFile = RandomBytes(),
       .status = L"文件无效"},
      {.what = "... a truncated download",
       .updater = kUnsignedUpdater,
       .main = v1,
       .newFile = v2Half,
       .status = L"文件无效"},
      {.what = "... a DLL",
       .updater = kUnsignedUpdater,
       .main = v1,
       .newFile = Bytes(L"app_dll_2_0-A.dll"),
       .status = L"文件无效"},
      {.what =
           "a signed updater installs its vendor's release over a program named as its record says",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = app20,
       .status = L"完成",
       .mainName = L"KTTestApp.exe"},
      {.what = "... signed with the vendor's renewed certificate",
       .updater = kSignedUpdater,
       .main = app12,
       .newFile = Bytes(L"app_2_0-A-renewed.exe"),
       .status = L"完成"},
      {.what = "... where only the backup of the vendor's program stands",
       .updater = kSignedUpdater,
       .main = std::nullopt,
       .newFile = app20,
       .status = L"完成",
       .mainName = L"Main.exe",
       .backup = app12},
      {.what = "a signed updater refuses another publisher's file",
       .updater = kSignedUpdater,
       .main = app12,
       .newFile = Bytes(L"app_2_0-B.exe"),
       .status = L"签名不符"},
      {.what = "... an unsigned file",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = v2,
       .status = L"签名不符"},
      {.what = "... a file changed after signing",
       .updater = kSignedUpdater,
       .main = app12,
       .newFile = Tampered(L"app_2_0-A.exe"),
       .status = L"签名不符",
       .mainName = L"Main.exe",
       .backup = std::nullopt,
       .refusedAtOnce = false},
      {.what = "... the vendor's names from another root of the same name",
       .updater = kSignedUpdater,
       .main = app12,
       .newFile = Bytes(L"app_2_0-rogue.exe"),
       .status = L"签名不符",
       .mainName = L"Main.exe",
       .backup = std::nullopt,
       .refusedAtOnce = false},
      {.what = "... the vendor's subject from an authority of another name",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = Bytes(L"main-v2-A-elsewhere.exe"),
       .status = L"签名不符"},
      {.what = "... a certificate table padded inside its signature's entry",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = Padded(v2A, Padding::kInsideEntry),
       .status = L"签名不符"},
      {.what = "... a certificate table padded after its signature's entry",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = Padded(v2A, Padding::kAfterEntry),
       .status = L"签名不符"},
      {.what = "... a certificate table that does not end the file",
       .updater = kSignedUpdater,
       .main = app12,
       .newFile = Padded(app20, Padding::kAfterTable),
       .status = L"签名不符"},
      {.what = "... a second signature nested in the vendor's",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = Bytes(L"main-v2-A-nested-B.exe"),
       .status = L"签名不符"},
      {.what = "... an unauthenticated blob in the vendor's signature",
       .updater = kSignedUpdater,
       .main = app12,
       .newFile = Bytes(L"app_2_0-A-blob.exe"),
       .status = L"签名不符"},
      {.what = "... a byte other than zero in the signature's padding",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = Padded(v2A, Padding::kInRounding),
       .status = L"签名不符"},
      {.what = "... another publisher's file where no main file stands",
       .updater = kSignedUpdater,
       .main = std::nullopt,
       .newFile = v2B,
       .status = L"签名不符"},
      {.what = "a signed updater never replaces another publisher's main file",
       .updater = kSignedUpdater,
       .main = v1B,
       .newFile = v2A,
       .status = L"签名不符"},
      {.what = "... nor an unsigned one",
       .updater = kSignedUpdater,
       .main = v1,
       .newFile = v2A,
       .status = L"签名不符"},
      {.what = "a signed updater installs a newer release of the product",
       .updater = kSignedUpdater,
       .main = app12,
       .newFile = app20,
       .status = L"完成"},
      {.what = "... the same version again",
       .updater = kSignedUpdater,
       .main = app20,
       .newFile = Bytes(L"app_2_0_again-A.exe"),
       .status = L"完成"},
      {.what = "... the same program named by its internal name, in other letter cases",
       .updater = kSignedUpdater,
       .main = app12,
       .newFile = Bytes(L"app_2_0_internal-A.exe"),
       .status = L"完成"},
      {.what = "a signed updater creates no program where none stands",
       .updater = kSignedUpdater,
       .main = std::nullopt,
       .newFile = app12,
       .status = L"主程序不存在"},
      {.what = "... nor its vendor's file of no record",
       .updater = kSignedUpdater,
       .main = std::nullopt,
       .newFile = v2A,
       .status = L"主程序不存在"},
      {.what = "a signed updater refuses a release whose name is not the record-less program's",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = app20,
       .status = L"程序不符"},
      {.what = "... a file of no record over a program of none",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = v2A,
       .status = L"程序不符"},
      {.what = "... another program of the product",
       .updater = kSignedUpdater,
       .main = app12,
       .newFile = Bytes(L"helper_2_0-A.exe"),
       .status = L"程序不符"},
      {.what = "... a DLL of the product that claims the program's names",
       .updater = kSignedUpdater,
       .main = app12,
       .newFile = Bytes(L"app_dll_2_0-A.dll"),
       .status = L"文件无效"},
      {.what = "... a truncated download of the vendor's release",
       .updater = kSignedUpdater,
       .main = app12,
       .newFile = app20.substr(0, app20.size() / 2),
       .status = L"文件无效"},
      {.what = "a signed updater refuses an older release",
       .updater = kSignedUpdater,
       .main = app20,
       .newFile = app12,
       .status = L"版本过旧"},
      {.what = "... older only in its revision",
       .updater = kSignedUpdater,
       .main = app2001,
       .newFile = app20,
       .status = L"版本过旧"},
      {.what = "... another product of its vendor",
       .updater = kSignedUpdater,
       .main = app12,
       .newFile = other20,
       .status = L"产品不符"},
      {.what = "... a file without a version record over one with it",
       .updater = kSignedUpdater,
       .main = app12,
       .newFile = v2A,
       .status = L"无版本信息"},
      {.what = "... the updater itself over its vendor's program",
       .updater = kSignedUpdater,
       .main = app12,
       .newFile = updaterA,
       .status = L"产品不符"},
      {.what = "... the updater itself over a program without a version record",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = updaterA,
       .status = L"产品不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool replaced = std::wstring_view(c.status) == L"完成";
    Win32FileSystem files(testing::FixturePath(c.updater));
    Win32MainProgram program;
    TempFolder folder;
    const std::wstring mainPath = folder / c.mainName;
    const std::wstring newPath = mainPath + L".temp";
    if (c.main) WriteBytes(mainPath, *c.main);
    if (c.backup) WriteBytes(BackupPathFor(mainPath), *c.backup);
    WriteBytes(newPath, c.newFile);
    const std::optional<std::uint64_t> mainFile = testing::FileIndexOf(mainPath);

    testing::RecordingStatus status;
    const std::wstring line = L"KTUpdate.exe " + Quoted(mainPath) + L" " + Quoted(newPath);
    EXPECT_EQ(RunUpdate(files, program, line, 2, status), replaced);
    EXPECT_EQ(status.statuses.empty() ? L"(no status line)" : status.statuses.back(), c.status)
        << Utf8(status.statuses.empty() ? L"(no status line)" : status.statuses.back());
    // Nothing lost and nothing else touched: the old program in place, the new file as it was.
    const std::optional<std::string> mainAfter = replaced ? c.newFile : c.main;
    EXPECT_TRUE(ReadBytes(mainPath) == mainAfter) << "the main path does not hold what it should";
    EXPECT_TRUE(replaced ? !PathExists(newPath) : ReadBytes(newPath) == c.newFile);
    // A refusal changes nothing: the main file is the very file it was, never a copy put back
    // from a backup after its delete.
    if (!replaced && c.main && c.refusedAtOnce) {
      EXPECT_EQ(testing::FileIndexOf(mainPath), mainFile) << "the main file was replaced by a copy";
    }
    EXPECT_FALSE(PathExists(BackupPathFor(mainPath)));
    EXPECT_FALSE(PathExists(StagingPathFor(mainPath)));
    // The program that stands at the end is started, whether it is the new one or the old; a
    // file that is no program records no start.
    const bool records = mainAfter && mainAfter->starts_with("MZ");
    EXPECT_EQ(StartsAfterRun(mainPath, records).size(), records ? 1u : 0u);
  }
}

// The real file system, with a handle opened for writing on the staged copy right before the
// checked move, and written through once the move returns: the check must not let anyone write
// the file it checks, or what it checked is not what stands in place.
class WriterOnStagedCopy final : public ForwardingFileSystem {
 public:
  explicit WriterOnStagedCopy(Win32FileSystem& files) : ForwardingFileSystem(files) {}
  bool RenameToFreeName(const std::wstring& from, const std::wstring& to,
                        const FileIdentity* expected, RuleCheck* check) override {
    if (check == nullptr) return ForwardingFileSystem::RenameToFreeName(from, to, expected, check);
    const UniqueFile writer(::CreateFileW(from.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(writer) << "the staged copy could not be opened, error " << ::GetLastError();
    const bool moved = ForwardingFileSystem::RenameToFreeName(from, to, expected, check);
    constexpr char kWritten[] = "written after the check";
    DWORD written = 0;
    ::SetFilePointer(writer.get(), 0, nullptr, FILE_END);
    ::WriteFile(writer.get(), kWritten, sizeof(kWritten) - 1, &written, nullptr);
    return moved;
  }
};

TEST_F(Signatures, NothingWritesTheStagedCopyWhileItIsCheckedAndMoved) {
  Win32FileSystem real(testing::FixturePath(kSignedUpdater));
  WriterOnStagedCopy files(real);
  TempFolder folder;
  const std::wstring mainPath = folder / L"Main.exe";
  const std::wstring newPath = mainPath + L".temp";
  const std::string v1A = Bytes(L"app_1_2-A.exe"), v2A = Bytes(L"app_2_0-A.exe");
  WriteBytes(mainPath, v1A);
  WriteBytes(newPath, v2A);
  testing::RecordingStatus status;
  EXPECT_FALSE(ReplaceMainFile(files, mainPath, newPath, status));
  EXPECT_TRUE(ReadBytes(mainPath) == v1A) << "a file still open for writing was put in place";
  EXPECT_TRUE(ReadBytes(newPath) == v2A);
  EXPECT_FALSE(PathExists(BackupPathFor(mainPath)));
  EXPECT_FALSE(PathExists(StagingPathFor(mainPath)));
}

// The real file system, with the staged copy rewritten right after it was made (one byte of what
// the signature covers changed, its size kept and its write time set back, so that it still has
// the identity the copy reported): the digest that decides is the one of the copy that moves,
// not the one of the download the early look read.
class RewriterOfStagedCopy final : public ForwardingFileSystem {
 public:
  RewriterOfStagedCopy(Win32FileSystem& files, std::string rewritten)
      : ForwardingFileSystem(files), rewritten_(std::move(rewritten)) {}
  bool CopyToFreshFile(const std::wstring& source, const FileIdentity* expectedSource,
                       const std::wstring& destination, FileIdentity* copied) override {
    if (!ForwardingFileSystem::CopyToFreshFile(source, expectedSource, destination, copied))
      return false;
    if (destination.ends_with(L".ktnewfile")) {
      const UniqueFile copy(::CreateFileW(destination.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
      FILETIME written = {};
      DWORD count = 0;
      EXPECT_TRUE(copy && ::GetFileTime(copy.get(), nullptr, nullptr, &written) &&
                  ::WriteFile(copy.get(), rewritten_.data(), static_cast<DWORD>(rewritten_.size()),
                              &count, nullptr) &&
                  ::SetFileTime(copy.get(), nullptr, nullptr, &written))
          << "the staged copy could not be rewritten, error " << ::GetLastError();
    }
    return true;
  }

 private:
  std::string rewritten_;
};

TEST_F(Signatures, TheDigestThatDecidesIsTheStagedCopysAsItMoves) {
  Win32FileSystem real(testing::FixturePath(kSignedUpdater));
  const std::string app12 = Bytes(L"app_1_2-A.exe"), app20 = Bytes(L"app_2_0-A.exe");
  const std::string tampered = Tampered(L"app_2_0-A.exe");
  ASSERT_EQ(tampered.size(), app20.size());
  RewriterOfStagedCopy files(real, tampered);
  TempFolder folder;
  const std::wstring mainPath = folder / L"Main.exe";
  const std::wstring newPath = mainPath + L".temp";
  WriteBytes(mainPath, app12);
  WriteBytes(newPath, app20);
  testing::RecordingStatus status;
  EXPECT_FALSE(ReplaceMainFile(files, mainPath, newPath, status));
  ASSERT_FALSE(status.statuses.empty());
  EXPECT_EQ(status.statuses.back(), L"签名不符") << Utf8(status.statuses.back());
  EXPECT_TRUE(ReadBytes(mainPath) == app12) << "a copy changed after its check was put in place";
  EXPECT_TRUE(ReadBytes(newPath) == app20);
  EXPECT_FALSE(PathExists(BackupPathFor(mainPath)));
  EXPECT_FALSE(PathExists(StagingPathFor(mainPath)));
}

// The system's verdict is on the file behind the handle it is given: the name only names it. A
// read by the name would judge whatever stands there now, not the file that was opened (and, for
// the updater's own file, proven to be its image).
TEST_F(Signatures, TheVerdictIsOnTheFileBehindTheHandle) {
  const std::wstring byA = Signed(L"main-v2-A.exe");
  const UniqueFile file(::CreateFileW(byA.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file);
  Publisher signer;
  EXPECT_EQ(ReadSignature(file.get(), Signed(L"main-v2-B.exe"), signer), ERROR_SUCCESS);
  EXPECT_TRUE(signer.Is(kA)) << Utf8(signer.subject);
}

TEST_F(Signatures, TheLostProgramIsPutBackOnlyIfItWouldBeInstalled) {
  const struct {
    const char* what;
    std::wstring updater;
    std::string backup;
    bool putBack;
  } cases[] = {
      {.what = "an unsigned updater puts back an unsigned program",
       .updater = kUnsignedUpdater,
       .backup = RecordingMainProgram(1),
       .putBack = true},
      {.what = "an unsigned updater never puts back an empty file",
       .updater = kUnsignedUpdater,
       .backup = "",
       .putBack = false},
      {.what = "a signed updater puts back its vendor's program",
       .updater = kSignedUpdater,
       .backup = Bytes(L"main-v1-A.exe"),
       .putBack = true},
      {.what = "a signed updater leaves another publisher's file",
       .updater = kSignedUpdater,
       .backup = Bytes(L"main-v1-B.exe"),
       .putBack = false},
      {.what = "... an unsigned file",
       .updater = kSignedUpdater,
       .backup = RecordingMainProgram(1),
       .putBack = false},
      {.what = "... a file changed after signing",
       .updater = kSignedUpdater,
       .backup = Tampered(),
       .putBack = false},
      {.what = "... an empty file", .updater = kSignedUpdater, .backup = "", .putBack = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Win32FileSystem files(testing::FixturePath(c.updater));
    TempFolder folder;
    const std::wstring mainPath = folder / L"Main.exe";
    WriteBytes(BackupPathFor(mainPath), c.backup);
    EXPECT_EQ(RestoreLostProgram(files, UpdaterRule(files), mainPath), c.putBack);
    EXPECT_TRUE(ReadBytes(c.putBack ? mainPath : BackupPathFor(mainPath)) == c.backup);
    EXPECT_EQ(PathExists(mainPath), c.putBack);
  }
}

}  // namespace
}  // namespace ktupdate
