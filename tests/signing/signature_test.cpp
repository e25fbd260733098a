// The vendor's signature on real files, signed at test time (make_test_signatures.sh): the
// system's verdict and the signer's names, and the replacement and the restore as a signed and an
// unsigned updater make them. Wine verifies digests and finds missing signatures but does not
// judge a chain's trust; the one case that hangs on trust alone runs only on Windows, where the
// test root must be trusted (the Windows workflow installs it).
#include "engine/win32/publisher_signature.h"

#include <gtest/gtest.h>
#include <wintrust.h>

#include <cstring>
#include <optional>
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

const Publisher kA{L"CN=Publisher A, O=Publisher A Ltd, C=CN",
                   L"CN=KTUpdate Test Root, O=KTUpdate Tests"};
const Publisher kB{L"CN=Publisher B, O=Publisher B Ltd, C=CN",
                   L"CN=KTUpdate Test Root, O=KTUpdate Tests"};

std::string Bytes(const std::wstring& signedName) {
  return ReadBytes(Signed(signedName)).value_or("");
}

// Version 2 signed by A, with one byte of what the signature covers changed afterwards.
std::string Tampered() {
  std::string bytes = Bytes(L"main-v2-A.exe");
  const size_t version = bytes.rfind("version 2");
  if (version != std::string::npos) bytes[version + 8] = '3';
  return bytes;
}

// `bytes` (a signed program) with its certificate table changed after signing, where the digest
// covers nothing: `extra` bytes added inside the signature's entry (its length grown with the
// table), after it (only the table grown), or the last byte of the signature's zero padding set.
enum class Padding { kInsideEntry, kAfterEntry, kInRounding };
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
      EXPECT_EQ(signer, c.signer) << Utf8(signer.subject);
    }
  }
}

// A certificate with A's names from another authority of the test root's name: the names match,
// so only the system's verdict on the chain tells it from A's. Wine gives no such verdict.
TEST_F(Signatures, OnlyTheSystemsTrustTellsAnotherAuthorityWithTheSameNames) {
  Publisher signer;
  const LONG verdict = VerdictOn(Signed(L"main-v2-rogue.exe"), signer);
  if (testing::RunsUnderWine()) {
    EXPECT_EQ(verdict, ERROR_SUCCESS) << "Wine now judges trust: this test can tell more";
    EXPECT_EQ(signer, kA);
    GTEST_SKIP() << "Wine does not judge a chain's trust; the refusal shows on Windows";
  }
  EXPECT_NE(verdict, ERROR_SUCCESS);
}

// The updater stands in: the running test program is unsigned, so the file system is told which
// file's signature is the updater's.
const std::wstring kUnsignedUpdater = L"recording_main.exe";
const std::wstring kSignedUpdater = L"signed\\KTUpdate-A.exe";

std::vector<std::wstring> StartsAfterRun(const std::wstring& mainPath, bool expectStart) {
  if (expectStart) WaitUntil([&] { return !RecordedStarts(mainPath).empty(); }, 20s);
  ::Sleep(expectStart ? 300 : 1000);
  return RecordedStarts(mainPath);
}

TEST_F(Signatures, ASignedUpdaterInstallsOnlyWhatItsVendorRuleAllows) {
  const std::string v1 = RecordingMainProgram(1), v2 = RecordingMainProgram(2);
  const std::string v1A = Bytes(L"main-v1-A.exe"), v1B = Bytes(L"main-v1-B.exe");
  const std::string v2A = Bytes(L"main-v2-A.exe"), v2B = Bytes(L"main-v2-B.exe");
  const std::string v2Renewed = Bytes(L"main-v2-A-renewed.exe");
  // Releases with version records (KT Test App 1.2.0.0, 2.0.0.0, 2.0.0.1; Other App 2.0.0.0).
  const std::string app12 = Bytes(L"app_1_2-A.exe"), app20 = Bytes(L"app_2_0-A.exe");
  const std::string app2001 = Bytes(L"app_2_0_0_1-A.exe"), other20 = Bytes(L"other_2_0-A.exe");
  const std::string updaterA = Bytes(L"KTUpdate-A.exe");
  const struct {
    const char* what;
    std::wstring updater;
    std::optional<std::string> main;
    std::string newFile;
    const wchar_t* status;  // "完成" when replaced, else the refusal's text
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
      {.what = "a signed updater installs its vendor's file",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = v2A,
       .status = L"完成"},
      {.what = "... signed with the vendor's renewed certificate",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = v2Renewed,
       .status = L"完成"},
      {.what = "... and its vendor's file where no main file stands",
       .updater = kSignedUpdater,
       .main = std::nullopt,
       .newFile = v2A,
       .status = L"完成"},
      {.what = "a signed updater refuses another publisher's file",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = v2B,
       .status = L"签名不符"},
      {.what = "... an unsigned file",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = v2,
       .status = L"签名不符"},
      {.what = "... a file changed after signing",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = Tampered(),
       .status = L"签名不符"},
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
      {.what = "... a second signature nested in the vendor's",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = Bytes(L"main-v2-A-nested-B.exe"),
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
      {.what = "... a release over a program without a version record",
       .updater = kSignedUpdater,
       .main = v1A,
       .newFile = app20,
       .status = L"完成"},
      {.what = "... a release where no main file stands",
       .updater = kSignedUpdater,
       .main = std::nullopt,
       .newFile = app12,
       .status = L"完成"},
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
      {.what = "... another publisher's release of the product",
       .updater = kSignedUpdater,
       .main = app12,
       .newFile = Bytes(L"app_2_0-B.exe"),
       .status = L"签名不符"},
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
    const std::wstring mainPath = folder / L"Main.exe";
    const std::wstring newPath = mainPath + L".temp";
    if (c.main) WriteBytes(mainPath, *c.main);
    WriteBytes(newPath, c.newFile);

    testing::RecordingStatus status;
    const std::wstring line = L"KTUpdate.exe " + Quoted(mainPath) + L" " + Quoted(newPath);
    EXPECT_EQ(RunUpdate(files, program, line, 2, status), replaced);
    EXPECT_EQ(status.statuses.empty() ? L"(no status line)" : status.statuses.back(), c.status)
        << Utf8(status.statuses.empty() ? L"(no status line)" : status.statuses.back());
    // Nothing lost and nothing else touched: the old program in place, the new file as it was.
    const std::optional<std::string> mainAfter = replaced ? c.newFile : c.main;
    EXPECT_TRUE(ReadBytes(mainPath) == mainAfter) << "the main path does not hold what it should";
    EXPECT_TRUE(replaced ? !PathExists(newPath) : ReadBytes(newPath) == c.newFile);
    EXPECT_FALSE(PathExists(BackupPathFor(mainPath)));
    EXPECT_FALSE(PathExists(StagingPathFor(mainPath)));
    // The program that stands at the end is started, whether it is the new one or the old.
    EXPECT_EQ(StartsAfterRun(mainPath, mainAfter.has_value()).size(), mainAfter ? 1u : 0u);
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
  const std::string v1A = Bytes(L"main-v1-A.exe"), v2A = Bytes(L"main-v2-A.exe");
  WriteBytes(mainPath, v1A);
  WriteBytes(newPath, v2A);
  testing::RecordingStatus status;
  EXPECT_FALSE(ReplaceMainFile(files, mainPath, newPath, status));
  EXPECT_TRUE(ReadBytes(mainPath) == v1A) << "a file still open for writing was put in place";
  EXPECT_TRUE(ReadBytes(newPath) == v2A);
  EXPECT_FALSE(PathExists(BackupPathFor(mainPath)));
  EXPECT_FALSE(PathExists(StagingPathFor(mainPath)));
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
    EXPECT_EQ(RestoreLostProgram(files, mainPath), c.putBack);
    EXPECT_TRUE(ReadBytes(c.putBack ? mainPath : BackupPathFor(mainPath)) == c.backup);
    EXPECT_EQ(PathExists(mainPath), c.putBack);
  }
}

}  // namespace
}  // namespace ktupdate
