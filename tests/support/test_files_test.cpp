// The test folders' own clean-up: whatever a test leaves in its folder, the folder goes without
// touching anything outside it, through links above all (a link test that failed leaves its
// links behind).
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

namespace ktupdate::testing {
namespace {

// A hard link shares the file and its attributes: the clean-up clears the read-only mark for the
// delete of its own name only. Made here and on Windows alike.
TEST(TempFolder, AReadOnlyHardLinkGoesAndTheFileKeepsItsMarkElsewhere) {
  const FilesOutside outside;
  std::wstring link;
  {
    const TempFolder folder;
    link = folder / L"hard link.dll";
    ASSERT_TRUE(::CreateHardLinkW(link.c_str(), outside.file.c_str(), nullptr))
        << "error " << ::GetLastError();
    ASSERT_TRUE(IsReadOnly(link));
  }
  EXPECT_FALSE(PathExists(link));
  outside.ExpectUntouched();
}

// Symbolic links and junctions, left behind in the folder: each goes as a link. Windows makes
// them; Wine cannot, so there this skips.
TEST(TempFolder, LinksGoAsLinksAndWhatTheyPointToStays) {
  const FilesOutside outside;
  std::wstring folderPath;
  {
    const TempFolder folder;
    folderPath = folder.path();
    const std::wstring fileLink = folder / L"file link.dll";
    if (!MakeFileLink(fileLink, outside.file)) {
      GTEST_SKIP() << "this system makes no symbolic links (Wine, or Windows without developer "
                      "mode or administrator rights)";
    }
    ASSERT_TRUE(MakeJunction(folder / L"junction", outside.subfolder));
    const std::wstring inner = folder / L"inner";
    ASSERT_TRUE(::CreateDirectoryW(inner.c_str(), nullptr));
    ASSERT_TRUE(MakeJunction(inner + L"\\junction", outside.folder.path()));
    ASSERT_TRUE(MakeFileLink(inner + L"\\file link.dll", outside.file));
  }
  EXPECT_FALSE(PathExists(folderPath));
  outside.ExpectUntouched();
}

}  // namespace
}  // namespace ktupdate::testing
