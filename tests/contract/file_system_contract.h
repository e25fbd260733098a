// One contract, every file system: each promise of engine/file_system.h as a case (or a table of
// them), written once against a world (tests/contract/world.h) and instantiated for the real
// machine and for the simulated file system. Whatever the fault space proves over the simulation
// holds for the real layer only as far as these cases hold for both.
//
// Other processes hold the files in every way a file can be held: for its attributes only (an
// indexer, an icon reader), reading with each sharing (scanners share reading, many deletion too),
// writing, deleting, as the image of a running program; for a moment (within the real layer's
// patience) or until let go. Where Windows and Wine differ, the case says so and checks what both
// do; the simulation follows Windows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/file_system.h"
#include "tests/contract/world.h"

namespace ktupdate::contract {

template <typename World>
class FileSystemContract : public ::testing::Test {
 protected:
  FileSystem& files() { return world.files(); }
  std::wstring P(const std::wstring& name) const { return world.Path(name); }

  // A file made as the engine makes the files it renames and holds: a fresh copy, whose identity
  // the copy reports. Its source stays beside it, as `name` + ".source".
  FileIdentity Made(const std::wstring& name, const std::string& contents) {
    world.Put(name + L".source", contents);
    FileIdentity identity;
    EXPECT_TRUE(files().CopyToFreshFile(P(name + L".source"), nullptr, P(name), &identity));
    return identity;
  }

  World world;
};

TYPED_TEST_SUITE_P(FileSystemContract);

// How another process holds a file, for the tables below.
struct Holding {
  const char* what;
  Access access;
  Sharing sharing;
  Lasting lasting;
};

const Holding kAnIndexer = {.what = "for its attributes only (an indexer)",
                            .access = Access::kAttributes,
                            .sharing = kSharesEverything,
                            .lasting = Lasting::kUntilLetGo};
const Holding kAScanner = {.what = "reading, sharing reading (a scanner), until let go",
                           .access = Access::kRead,
                           .sharing = kSharesReading,
                           .lasting = Lasting::kUntilLetGo};
const Holding kAPassingScanner = {.what = "reading, sharing reading (a scanner), for a moment",
                                  .access = Access::kRead,
                                  .sharing = kSharesReading,
                                  .lasting = Lasting::kAMoment};
const Holding kAScannerSharingDeletion = {
    .what = "reading, sharing reading and deletion, until let go",
    .access = Access::kRead,
    .sharing = kSharesReadingAndDeletion,
    .lasting = Lasting::kUntilLetGo};
const Holding kAReaderSharingNothing = {.what = "reading, sharing nothing, until let go",
                                        .access = Access::kRead,
                                        .sharing = kSharesNothing,
                                        .lasting = Lasting::kUntilLetGo};
const Holding kAWriter = {.what = "writing, sharing reading and writing, until let go",
                          .access = Access::kWrite,
                          .sharing = {.read = true, .write = true, .del = false},
                          .lasting = Lasting::kUntilLetGo};
const Holding kADeleter = {.what = "for deletion, sharing everything, until let go",
                           .access = Access::kDelete,
                           .sharing = kSharesEverything,
                           .lasting = Lasting::kUntilLetGo};
const Holding kARunningProgram = {.what = "as the image of a running program, until it exits",
                                  .access = Access::kRunningImage,
                                  .sharing = {},
                                  .lasting = Lasting::kUntilLetGo};
const Holding kAProgramThatExits = {.what = "as the image of a running program that exits at once",
                                    .access = Access::kRunningImage,
                                    .sharing = {},
                                    .lasting = Lasting::kAMoment};

// Puts a file at `name` that another process can hold as `holding` says (a program, for a running
// image), and returns its contents.
template <typename World>
std::string PutFor(World& world, const std::wstring& name, const Holding& holding) {
  if (holding.access == Access::kRunningImage) {
    world.PutProgram(name);
  } else {
    world.Put(name, "the contents of " + std::string(holding.what));
  }
  return world.Contents(name).value_or("");
}

template <typename World>
auto Hold(World& world, const std::wstring& name, const Holding& holding) {
  return world.Open(name, holding.access, holding.sharing, holding.lasting);
}

TYPED_TEST_P(FileSystemContract, FileExistsAndSizeForAPlainFileWhoeverHoldsIt) {
  const Holding holdings[] = {kAnIndexer, kAReaderSharingNothing, kAWriter, kADeleter,
                              kARunningProgram};
  for (const Holding& holding : holdings) {
    SCOPED_TRACE(holding.what);
    const std::string contents = PutFor(this->world, L"held.exe", holding);
    auto holder = Hold(this->world, L"held.exe", holding);
    EXPECT_TRUE(this->files().FileExists(this->P(L"held.exe")));
    std::uint64_t size = 0;
    EXPECT_TRUE(this->files().FileSize(this->P(L"held.exe"), size));
    EXPECT_EQ(size, contents.size());
    holder.LetGo();
    EXPECT_TRUE(this->files().DeletePlainFile(this->P(L"held.exe"), nullptr, ReadOnlyFile::kClear));
  }
  if constexpr (TypeParam::kHasFolders) {
    this->world.MakeFolder(L"folder.exe");
    EXPECT_FALSE(this->files().FileExists(this->P(L"folder.exe")));
  }
  EXPECT_FALSE(this->files().FileExists(this->P(L"missing.exe")));
  std::uint64_t size = 0;
  EXPECT_FALSE(this->files().FileSize(this->P(L"missing.exe"), size));
}

TYPED_TEST_P(FileSystemContract, NameSameFileForEveryNameOfOneFile) {
  this->world.Put(L"one.exe", "one program");
  this->world.Put(L"another.exe", "one program");
  this->world.Link(L"one.exe", L"linked.exe");
  FileSystem& files = this->files();
  EXPECT_TRUE(files.NameSameFile(this->P(L"one.exe"), this->P(L"one.exe")));
  EXPECT_TRUE(files.NameSameFile(this->P(L"one.exe"), this->P(L"ONE.EXE")));
  EXPECT_TRUE(files.NameSameFile(this->P(L"one.exe"), this->P(L"linked.exe")));
  EXPECT_FALSE(files.NameSameFile(this->P(L"one.exe"), this->P(L"another.exe")));
  // Without files, the names are compared.
  EXPECT_TRUE(files.NameSameFile(this->P(L"missing.exe"), this->P(L"MISSING.exe")));
  EXPECT_FALSE(files.NameSameFile(this->P(L"missing.exe"), this->P(L"other missing.exe")));
}

TYPED_TEST_P(FileSystemContract, AFreshCopyIsWholeAndHasItsOwnIdentity) {
  this->world.Put(L"source.exe", "the program to copy");
  FileIdentity first;
  FileIdentity second;
  ASSERT_TRUE(this->files().CopyToFreshFile(this->P(L"source.exe"), nullptr, this->P(L"first.exe"),
                                            &first));
  ASSERT_TRUE(this->files().CopyToFreshFile(this->P(L"source.exe"), nullptr, this->P(L"second.exe"),
                                            &second));
  EXPECT_EQ(this->world.Contents(L"first.exe"), "the program to copy");
  EXPECT_EQ(this->world.Contents(L"second.exe"), "the program to copy");
  // Both copies take the source's size and time: only their index tells them apart.
  EXPECT_EQ(first.size, second.size);
  EXPECT_EQ(first.lastWrite, second.lastWrite);
  EXPECT_NE(first, second);
  // The identity reported is the one the copy is then held and renamed by.
  EXPECT_TRUE(this->files().Hold(this->P(L"first.exe"), first));
  this->files().LetGo();
  EXPECT_TRUE(this->files().RenameToFreeName(this->P(L"second.exe"), this->P(L"moved.exe"), &second,
                                             nullptr));
}

TYPED_TEST_P(FileSystemContract, ACopyReplacesWhateverStoodAtItsDestination) {
  this->world.Put(L"source.exe", "new contents");
  this->world.Put(L"outside.dll", "precious");
  using Holder = typename TypeParam::Holder;
  const struct {
    const char* what;
    std::function<Holder()> arrange;  // a holder it returns keeps its file open during the copy
  } rows[] = {
      {.what = "nothing", .arrange = [] { return Holder(); }},
      {.what = "a plain file",
       .arrange =
           [&] {
             this->world.Put(L"copy.exe", "old contents");
             return Holder();
           }},
      {.what = "a read-only file",
       .arrange =
           [&] {
             this->world.Put(L"copy.exe", "old contents", true);
             return Holder();
           }},
      {.what = "a hard link to a file elsewhere: never written through",
       .arrange =
           [&] {
             this->world.Link(L"outside.dll", L"copy.exe");
             return Holder();
           }},
      {.what = "a file an indexer holds for its attributes",
       .arrange =
           [&] {
             this->world.Put(L"copy.exe", "old contents");
             return Hold(this->world, L"copy.exe", kAnIndexer);
           }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    {
      Holder holder = row.arrange();
      EXPECT_TRUE(this->files().CopyToFreshFile(this->P(L"source.exe"), nullptr,
                                                this->P(L"copy.exe"), nullptr));
    }
    EXPECT_EQ(this->world.Contents(L"copy.exe"), "new contents");
    EXPECT_FALSE(this->world.IsReadOnly(L"copy.exe"));
    EXPECT_EQ(this->world.Contents(L"outside.dll"), "precious");
    EXPECT_TRUE(this->files().RemoveFileOrLink(this->P(L"copy.exe")));
  }
}

TYPED_TEST_P(FileSystemContract, ACopyWaitsForPassingReadersAndFailsWhenItCannotRead) {
  const struct {
    Holding holding;
    bool copied;
  } rows[] = {
      {.holding = kAnIndexer, .copied = true},
      {.holding = kAScanner, .copied = true},
      {.holding = kAPassingScanner, .copied = true},
      {.holding = kARunningProgram, .copied = true},
      {.holding = kAReaderSharingNothing, .copied = false},
      // The copy does not share writing: a source being written is never copied half-way.
      {.holding = kAWriter, .copied = false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.holding.what);
    const std::string contents = PutFor(this->world, L"source.exe", row.holding);
    {
      auto holder = Hold(this->world, L"source.exe", row.holding);
      EXPECT_EQ(this->files().CopyToFreshFile(this->P(L"source.exe"), nullptr, this->P(L"copy.exe"),
                                              nullptr),
                row.copied);
    }
    EXPECT_EQ(this->world.Contents(L"copy.exe"),
              row.copied ? std::optional<std::string>(contents) : std::nullopt);
    EXPECT_EQ(this->world.Contents(L"source.exe"), contents);
    EXPECT_TRUE(this->files().RemoveFileOrLink(this->P(L"copy.exe")));
    EXPECT_TRUE(this->files().RemoveFileOrLink(this->P(L"source.exe")));
  }
  // A destination that cannot be removed is not copied over.
  this->world.Put(L"source.exe", "new contents");
  this->world.Put(L"copy.exe", "held contents");
  {
    auto holder = Hold(this->world, L"copy.exe", kAScanner);
    EXPECT_FALSE(this->files().CopyToFreshFile(this->P(L"source.exe"), nullptr,
                                               this->P(L"copy.exe"), nullptr));
  }
  EXPECT_EQ(this->world.Contents(L"copy.exe"), "held contents");
  EXPECT_FALSE(this->files().CopyToFreshFile(this->P(L"missing.exe"), nullptr,
                                             this->P(L"copy 2.exe"), nullptr));
  EXPECT_FALSE(this->world.Stands(L"copy 2.exe"));
}

// The name goes at once, whoever else keeps the file open in a way that allows its deletion: a
// file can be put at the name, or renamed onto it, right away.
TYPED_TEST_P(FileSystemContract, ADeleteFreesTheNameAtOnceOrLeavesTheFileWhole) {
  const struct {
    Holding holding;
    bool deleted;
  } rows[] = {
      {.holding = kAnIndexer, .deleted = true},
      {.holding = kAScannerSharingDeletion, .deleted = true},
      {.holding = kAPassingScanner, .deleted = true},
      // The system refuses to delete a running program's image (access denied) until it exits.
      {.holding = kAProgramThatExits, .deleted = true},
      {.holding = kAScanner, .deleted = false},
      {.holding = kAWriter, .deleted = false},
      {.holding = kADeleter, .deleted = false},
      {.holding = kARunningProgram, .deleted = false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.holding.what);
    const std::string contents = PutFor(this->world, L"main.exe", row.holding);
    this->world.Put(L"staged.exe", "the new program");
    {
      auto holder = Hold(this->world, L"main.exe", row.holding);
      EXPECT_EQ(this->files().DeletePlainFile(this->P(L"main.exe"), nullptr, ReadOnlyFile::kRefuse),
                row.deleted);
      if (row.deleted) {
        EXPECT_FALSE(this->files().FileExists(this->P(L"main.exe")));
        EXPECT_FALSE(this->world.Stands(L"main.exe"));
        EXPECT_TRUE(this->files().RenameToFreeName(this->P(L"staged.exe"), this->P(L"main.exe"),
                                                   nullptr, nullptr));
      }
    }
    EXPECT_EQ(this->world.Contents(L"main.exe"), row.deleted ? "the new program" : contents);
    EXPECT_TRUE(this->files().RemoveFileOrLink(this->P(L"main.exe")));
    EXPECT_TRUE(this->files().RemoveFileOrLink(this->P(L"staged.exe")));
  }
  EXPECT_FALSE(
      this->files().DeletePlainFile(this->P(L"missing.exe"), nullptr, ReadOnlyFile::kClear));
}

TYPED_TEST_P(FileSystemContract, ADeleteOrRemovalTakesOneNameOfAHardLinkOnly) {
  this->world.Put(L"file.exe", "shared contents");
  this->world.Link(L"file.exe", L"delete me.exe");
  this->world.Link(L"file.exe", L"remove me.exe");
  EXPECT_TRUE(
      this->files().DeletePlainFile(this->P(L"delete me.exe"), nullptr, ReadOnlyFile::kClear));
  EXPECT_TRUE(this->files().RemoveFileOrLink(this->P(L"remove me.exe")));
  EXPECT_FALSE(this->world.Stands(L"delete me.exe"));
  EXPECT_FALSE(this->world.Stands(L"remove me.exe"));
  EXPECT_EQ(this->world.Contents(L"file.exe"), "shared contents");
}

TYPED_TEST_P(FileSystemContract, ARemovalLeavesNothingAtTheName) {
  FileSystem& files = this->files();
  EXPECT_TRUE(files.RemoveFileOrLink(this->P(L"missing.exe")));
  this->world.Put(L"plain.exe", "left over");
  EXPECT_TRUE(files.RemoveFileOrLink(this->P(L"plain.exe")));
  EXPECT_FALSE(this->world.Stands(L"plain.exe"));
  this->world.Put(L"indexed.exe", "left over");
  {
    auto indexer = Hold(this->world, L"indexed.exe", kAnIndexer);
    EXPECT_TRUE(files.RemoveFileOrLink(this->P(L"indexed.exe")));
    EXPECT_TRUE(this->world.OtherCreates(L"indexed.exe"));
  }
  this->world.Put(L"scanned.exe", "held");
  {
    auto scanner = Hold(this->world, L"scanned.exe", kAScanner);
    EXPECT_FALSE(files.RemoveFileOrLink(this->P(L"scanned.exe")));
  }
  EXPECT_EQ(this->world.Contents(L"scanned.exe"), "held");
}

TYPED_TEST_P(FileSystemContract, ARenameMovesTheFileItselfToAFreeName) {
  const FileIdentity made = this->Made(L"from.exe", "the program");
  ASSERT_TRUE(
      this->files().RenameToFreeName(this->P(L"from.exe"), this->P(L"to.exe"), &made, nullptr));
  EXPECT_FALSE(this->world.Stands(L"from.exe"));
  EXPECT_EQ(this->world.Contents(L"to.exe"), "the program");
  // The same file under its new name: it keeps its identity.
  EXPECT_TRUE(
      this->files().RenameToFreeName(this->P(L"to.exe"), this->P(L"back.exe"), &made, nullptr));
  EXPECT_FALSE(this->files().RenameToFreeName(this->P(L"missing.exe"), this->P(L"to.exe"), nullptr,
                                              nullptr));
}

// Whatever stands at the new name stays, and the rename fails: a file, a read-only file, a
// folder, and a name another process deleted while the file is still open (it stays taken until
// the last handle closes: Windows refuses every open of such a file, Wine does not, but neither
// lets anything take its name).
TYPED_TEST_P(FileSystemContract, ARenameNeverReplacesWhatStandsAtTheNewName) {
  this->world.Put(L"from.exe", "the program");
  this->world.Put(L"file.exe", "another program");
  this->world.Put(L"read-only.exe", "a read-only program", true);
  std::vector<std::wstring> taken = {L"file.exe", L"read-only.exe"};
  if constexpr (TypeParam::kHasFolders) {
    this->world.MakeFolder(L"folder.exe");
    taken.push_back(L"folder.exe");
  }
  for (const std::wstring& to : taken) {
    SCOPED_TRACE(::testing::PrintToString(to));
    const std::optional<std::string> before = this->world.Contents(to);
    EXPECT_FALSE(
        this->files().RenameToFreeName(this->P(L"from.exe"), this->P(to), nullptr, nullptr));
    EXPECT_EQ(this->world.Contents(L"from.exe"), "the program");
    EXPECT_EQ(this->world.Contents(to), before);
    EXPECT_TRUE(this->world.Stands(to));
  }
  // Another process deletes a file the classic way, through a handle it keeps: Windows 10's
  // DeleteFileW would free the name at once (POSIX semantics, on NTFS), Wine's would not.
  this->world.Put(L"pending.exe", "deleted by another process");
  {
    auto deleting = this->world.OpenDeleting(L"pending.exe");
    EXPECT_FALSE(this->files().RenameToFreeName(this->P(L"from.exe"), this->P(L"pending.exe"),
                                                nullptr, nullptr));
    EXPECT_FALSE(this->world.OtherCreates(L"pending.exe"));
    EXPECT_EQ(this->world.Contents(L"from.exe"), "the program");
  }
  // Once the last handle has closed, the name is free.
  EXPECT_FALSE(this->world.Stands(L"pending.exe"));
  EXPECT_TRUE(this->files().RenameToFreeName(this->P(L"from.exe"), this->P(L"pending.exe"), nullptr,
                                             nullptr));
}

// Two fresh copies of one source have the same size and time; only their index tells them apart.
// With the first one's identity, the second put at its name is neither renamed nor held.
TYPED_TEST_P(FileSystemContract, TheIdentityTellsApartTwoCopiesOfOneFile) {
  const FileIdentity first = this->Made(L"copy.exe", "the program");
  FileIdentity second;
  ASSERT_TRUE(this->files().CopyToFreshFile(this->P(L"copy.exe.source"), nullptr,
                                            this->P(L"second.exe"), &second));
  ASSERT_TRUE(this->world.OtherDeletes(L"copy.exe"));
  ASSERT_TRUE(this->world.OtherRenames(L"second.exe", L"copy.exe"));
  EXPECT_FALSE(
      this->files().RenameToFreeName(this->P(L"copy.exe"), this->P(L"moved.exe"), &first, nullptr));
  EXPECT_FALSE(this->files().Hold(this->P(L"copy.exe"), first));
  EXPECT_EQ(this->world.Contents(L"copy.exe"), "the program");
  EXPECT_FALSE(this->world.Stands(L"moved.exe"));
  EXPECT_TRUE(this->files().RenameToFreeName(this->P(L"copy.exe"), this->P(L"moved.exe"), &second,
                                             nullptr));
}

// The steps that act on a judged file take its identity: another file put at its name since (a
// copy of it, alike but for its index) is neither copied nor deleted, and stays as it was; the
// identity the look reads, through its own open, lets the steps act on the file it read.
TYPED_TEST_P(FileSystemContract, OnlyTheFileJudgedIsCopiedOrDeleted) {
  const struct {
    const char* what;
    std::function<bool(const FileIdentity&)> step;  // on "judged.exe"
    bool deletes;
  } rows[] = {
      {.what = "a copy to a fresh file",
       .step =
           [this](const FileIdentity& expected) {
             return this->files().CopyToFreshFile(this->P(L"judged.exe"), &expected,
                                                  this->P(L"backup.exe"), nullptr);
           },
       .deletes = false},
      {.what = "a delete",
       .step =
           [this](const FileIdentity& expected) {
             return this->files().DeletePlainFile(this->P(L"judged.exe"), &expected,
                                                  ReadOnlyFile::kRefuse);
           },
       .deletes = true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const FileIdentity judged = this->Made(L"judged.exe", "the program");
    ASSERT_TRUE(this->files().CopyToFreshFile(this->P(L"judged.exe.source"), nullptr,
                                              this->P(L"another.exe"), nullptr));
    ASSERT_TRUE(this->world.OtherDeletes(L"judged.exe"));
    ASSERT_TRUE(this->world.OtherRenames(L"another.exe", L"judged.exe"));
    EXPECT_FALSE(row.step(judged));
    EXPECT_EQ(this->world.Contents(L"judged.exe"), "the program");
    EXPECT_FALSE(this->world.Stands(L"backup.exe"));
    // The file that stands there now, known by what the look read through its open.
    SignedFileFacts facts;
    FileIdentity looked;
    ASSERT_TRUE(this->files().ReadSignedFacts(this->P(L"judged.exe"), facts, &looked));
    EXPECT_NE(looked, judged);
    EXPECT_TRUE(row.step(looked));
    EXPECT_EQ(this->world.Stands(L"judged.exe"), !row.deletes);
    EXPECT_EQ(this->world.Stands(L"backup.exe"), !row.deletes);
    for (const wchar_t* name : {L"judged.exe", L"judged.exe.source", L"backup.exe"}) {
      this->files().RemoveFileOrLink(this->P(name));
    }
  }
}

TYPED_TEST_P(FileSystemContract, ARenameWaitsForPassingReadersAndFailsWhileHeld) {
  const struct {
    Holding holding;
    bool renamed;
  } rows[] = {
      {.holding = kAnIndexer, .renamed = true},
      {.holding = kAPassingScanner, .renamed = true},
      {.holding = kAScannerSharingDeletion, .renamed = true},
      // A running program's image can be renamed (not deleted), on Windows as under Wine.
      {.holding = kARunningProgram, .renamed = true},
      {.holding = kAScanner, .renamed = false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.holding.what);
    const std::string contents = PutFor(this->world, L"from.exe", row.holding);
    {
      auto holder = Hold(this->world, L"from.exe", row.holding);
      EXPECT_EQ(this->files().RenameToFreeName(this->P(L"from.exe"), this->P(L"to.exe"), nullptr,
                                               nullptr),
                row.renamed);
    }
    EXPECT_EQ(this->world.Contents(row.renamed ? L"to.exe" : L"from.exe"), contents);
    this->files().RemoveFileOrLink(this->P(L"from.exe"));
    this->files().RemoveFileOrLink(this->P(L"to.exe"));
  }
}

// While held, the file can be neither deleted, renamed nor written by another process; once let
// go, each of those steps succeeds.
TYPED_TEST_P(FileSystemContract, AHeldFileCanBeNeitherDeletedRenamedNorWrittenUntilLetGo) {
  const struct {
    const char* what;
    std::function<bool(TypeParam&)> step;
  } steps[] = {
      {.what = "another process deletes it",
       .step = [](TypeParam& w) { return w.OtherDeletes(L"held.exe"); }},
      {.what = "another process renames it",
       .step = [](TypeParam& w) { return w.OtherRenames(L"held.exe", L"renamed.exe"); }},
      {.what = "another process writes it",
       .step = [](TypeParam& w) { return w.OtherWrites(L"held.exe"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const FileIdentity made = this->Made(L"held.exe", "the only copy");
    {
      const FileHold hold(this->files(), this->P(L"held.exe"), made);
      EXPECT_TRUE(hold);
      EXPECT_FALSE(step.step(this->world));
      EXPECT_EQ(this->world.Contents(L"held.exe"), "the only copy");
      EXPECT_FALSE(this->world.Stands(L"renamed.exe"));
    }
    EXPECT_TRUE(step.step(this->world));
    this->files().RemoveFileOrLink(this->P(L"held.exe"));
    this->files().RemoveFileOrLink(this->P(L"renamed.exe"));
  }
  // The engine itself included.
  const FileIdentity made = this->Made(L"held.exe", "the only copy");
  ASSERT_TRUE(this->files().Hold(this->P(L"held.exe"), made));
  EXPECT_FALSE(this->files().DeletePlainFile(this->P(L"held.exe"), nullptr, ReadOnlyFile::kClear));
  EXPECT_EQ(this->world.Contents(L"held.exe"), "the only copy");
  this->files().LetGo();
}

TYPED_TEST_P(FileSystemContract, AHoldLetsReadersSharingDeletionInAndIsRefusedByOthers) {
  const struct {
    Holding holding;
    bool held;
  } rows[] = {
      {.holding = kAnIndexer, .held = true},
      {.holding = kAScannerSharingDeletion, .held = true},
      // The hold may rename the file (the restore goes through it), so a reader that does not
      // share deletion keeps it from being taken; the replacement then deletes nothing.
      {.holding = kAScanner, .held = false},
      {.holding = kAWriter, .held = false},
      {.holding = kADeleter, .held = false},
      {.holding = kAReaderSharingNothing, .held = false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.holding.what);
    const FileIdentity made = this->Made(L"backup.exe", "the old program");
    {
      auto holder = Hold(this->world, L"backup.exe", row.holding);
      EXPECT_EQ(this->files().Hold(this->P(L"backup.exe"), made), row.held);
      if (row.held) {
        EXPECT_FALSE(this->world.OtherDeletes(L"backup.exe"));
      }
      this->files().LetGo();
    }
    EXPECT_EQ(this->world.Contents(L"backup.exe"), "the old program");
    EXPECT_TRUE(this->files().RemoveFileOrLink(this->P(L"backup.exe")));
  }
  EXPECT_FALSE(this->files().Hold(this->P(L"missing.exe"), FileIdentity{}));
}

TYPED_TEST_P(FileSystemContract, OneFileIsHeldAtATime) {
  const FileIdentity first = this->Made(L"first.exe", "first");
  const FileIdentity second = this->Made(L"second.exe", "second");
  ASSERT_TRUE(this->files().Hold(this->P(L"first.exe"), first));
  ASSERT_TRUE(this->files().Hold(this->P(L"second.exe"), second));
  EXPECT_TRUE(this->world.OtherDeletes(L"first.exe"));
  EXPECT_FALSE(this->world.OtherDeletes(L"second.exe"));
  this->files().LetGo();
  EXPECT_TRUE(this->world.OtherDeletes(L"second.exe"));
}

// The restore renames the backup through its hold: only to a free name, and the hold ends with
// the move; a move that fails keeps the hold.
TYPED_TEST_P(FileSystemContract, AHeldFileMovesThroughItsHoldToAFreeNameOnly) {
  const FileIdentity made = this->Made(L"backup.exe", "the old program");
  this->world.Put(L"taken.exe", "another file");
  ASSERT_TRUE(this->files().Hold(this->P(L"backup.exe"), made));
  EXPECT_FALSE(this->files().MoveHeld(this->P(L"taken.exe")));
  EXPECT_EQ(this->world.Contents(L"taken.exe"), "another file");
  EXPECT_FALSE(this->world.OtherDeletes(L"backup.exe")) << "a failed move let go of the hold";

  EXPECT_TRUE(this->files().MoveHeld(this->P(L"main.exe")));
  EXPECT_EQ(this->world.Contents(L"main.exe"), "the old program");
  EXPECT_FALSE(this->world.Contents(L"backup.exe").has_value());
  EXPECT_TRUE(this->world.OtherDeletes(L"main.exe")) << "the hold outlived the move";
  EXPECT_FALSE(this->files().MoveHeld(this->P(L"again.exe")));
}

// When the held file cannot be moved, a fresh copy of it, read through the hold, goes to a free
// name only: whole, a file of its own, and the hold stays.
TYPED_TEST_P(FileSystemContract, AHeldFileIsCopiedThroughItsHoldToAFreeNameOnly) {
  const FileIdentity made = this->Made(L"backup.exe", "the old program");
  this->world.Put(L"taken.exe", "another file");
  ASSERT_TRUE(this->files().Hold(this->P(L"backup.exe"), made));
  EXPECT_FALSE(this->files().CopyHeldToFreeName(this->P(L"taken.exe")));
  EXPECT_EQ(this->world.Contents(L"taken.exe"), "another file");

  EXPECT_TRUE(this->files().CopyHeldToFreeName(this->P(L"main.exe")));
  EXPECT_EQ(this->world.Contents(L"main.exe"), "the old program");
  EXPECT_FALSE(this->world.IsReadOnly(L"main.exe"));
  EXPECT_EQ(this->world.Contents(L"backup.exe"), "the old program");
  EXPECT_FALSE(this->world.OtherDeletes(L"backup.exe")) << "the copy let go of the hold";
  EXPECT_TRUE(this->world.OtherDeletes(L"main.exe")) << "the copy is not a file of its own";
  this->files().LetGo();
  EXPECT_TRUE(this->world.OtherDeletes(L"backup.exe"));
  EXPECT_FALSE(this->files().CopyHeldToFreeName(this->P(L"again.exe"))) << "nothing is held";
  EXPECT_FALSE(this->world.Stands(L"again.exe"));
}

// Read-only files, as Windows treats them. Wine run as root writes them all the same; ctest runs
// this case again as an ordinary Unix user (contract_as_ordinary_user), where Wine refuses as
// Windows does.
TYPED_TEST_P(FileSystemContract, ReadOnlyFiles) {
  FileSystem& files = this->files();
  this->world.Put(L"read-only source.exe", "from read-only media", true);
  ASSERT_TRUE(files.CopyToFreshFile(this->P(L"read-only source.exe"), nullptr, this->P(L"copy.exe"),
                                    nullptr));
  EXPECT_FALSE(this->world.IsReadOnly(L"copy.exe"));
  EXPECT_TRUE(this->world.OtherWrites(L"copy.exe"));

  this->world.Put(L"read-only destination.exe", "stale", true);
  ASSERT_TRUE(files.CopyToFreshFile(this->P(L"copy.exe"), nullptr,
                                    this->P(L"read-only destination.exe"), nullptr));
  EXPECT_EQ(this->world.Contents(L"read-only destination.exe"), "from read-only media!");

  this->world.Put(L"kept.exe", "read-only program", true);
  EXPECT_FALSE(files.DeletePlainFile(this->P(L"kept.exe"), nullptr, ReadOnlyFile::kRefuse));
  EXPECT_EQ(this->world.Contents(L"kept.exe"), "read-only program");
  EXPECT_TRUE(this->world.IsReadOnly(L"kept.exe"));
  EXPECT_TRUE(files.DeletePlainFile(this->P(L"kept.exe"), nullptr, ReadOnlyFile::kClear));
  EXPECT_FALSE(this->world.Stands(L"kept.exe"));

  this->world.Put(L"left over.exe", "read-only left-over", true);
  EXPECT_TRUE(files.RemoveFileOrLink(this->P(L"left over.exe")));
  EXPECT_FALSE(this->world.Stands(L"left over.exe"));

  this->world.Put(L"renamed.exe", "read-only program", true);
  EXPECT_TRUE(
      files.RenameToFreeName(this->P(L"renamed.exe"), this->P(L"moved.exe"), nullptr, nullptr));
  EXPECT_TRUE(this->world.IsReadOnly(L"moved.exe"));
}

// The read-only mark belongs to the file, not to one of its names: a read-only file that has
// another name too (a hard link planted at a helper name, to a read-only file elsewhere) is never
// made writable, so none of its names is deleted or removed, and the file stays read-only. Runs
// again as an ordinary Unix user (contract_as_ordinary_user).
TYPED_TEST_P(FileSystemContract, AReadOnlyFileWithSeveralNamesIsNeverMadeWritable) {
  FileSystem& files = this->files();
  this->world.Put(L"elsewhere.dll", "a read-only file elsewhere", true);
  this->world.Link(L"elsewhere.dll", L"left over.exe");
  EXPECT_FALSE(files.DeletePlainFile(this->P(L"left over.exe"), nullptr, ReadOnlyFile::kRefuse));
  EXPECT_FALSE(files.DeletePlainFile(this->P(L"left over.exe"), nullptr, ReadOnlyFile::kClear));
  EXPECT_FALSE(files.RemoveFileOrLink(this->P(L"left over.exe")));
  for (const wchar_t* name : {L"elsewhere.dll", L"left over.exe"}) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(name)));
    EXPECT_EQ(this->world.Contents(name), "a read-only file elsewhere");
    EXPECT_TRUE(this->world.IsReadOnly(name));
  }
}

// Every step that puts a file at a name relies on a flush, and fails when that flush fails. A
// rename (by name, through the hold, or of the copy made from the hold) whose folder flush fails
// has been made: the file stands at its new name, not known to be on the disk, and a move through
// the hold still holds it there. A copy whose own flush fails is removed: nothing partial stands
// at its name. Either way the file renamed or copied from stays as it was, and once flushes work
// again what stands at the new name is renamed on as any file.
TYPED_TEST_P(FileSystemContract, AStepWhoseFlushFailsFails) {
  const struct {
    const char* what;
    Flush failing;
    bool holds;                                     // the step acts through a hold on "from.exe"
    std::function<bool(const FileIdentity&)> step;  // from "from.exe" to "to.exe"
    bool fromStays;                                 // a copy: the file at "from.exe" stays
    bool standsAtTo;                                // the whole file stands at "to.exe" afterwards
    bool heldAtTo;                                  // still held, at "to.exe"
  } rows[] = {
      {.what = "a rename, its folder flush failing",
       .failing = Flush::kFolder,
       .holds = false,
       .step =
           [this](const FileIdentity& made) {
             return this->files().RenameToFreeName(this->P(L"from.exe"), this->P(L"to.exe"), &made,
                                                   nullptr);
           },
       .fromStays = false,
       .standsAtTo = true,
       .heldAtTo = false},
      {.what = "a move through the hold, its folder flush failing",
       .failing = Flush::kFolder,
       .holds = true,
       .step = [this](const FileIdentity&) { return this->files().MoveHeld(this->P(L"to.exe")); },
       .fromStays = false,
       .standsAtTo = true,
       .heldAtTo = true},
      {.what = "a copy from the hold, its folder flush failing",
       .failing = Flush::kFolder,
       .holds = true,
       .step =
           [this](const FileIdentity&) {
             return this->files().CopyHeldToFreeName(this->P(L"to.exe"));
           },
       .fromStays = true,
       .standsAtTo = true,
       .heldAtTo = false},
      {.what = "a copy from the hold, its own flush failing",
       .failing = Flush::kFile,
       .holds = true,
       .step =
           [this](const FileIdentity&) {
             return this->files().CopyHeldToFreeName(this->P(L"to.exe"));
           },
       .fromStays = true,
       .standsAtTo = false,
       .heldAtTo = false},
      {.what = "a fresh copy, its own flush failing",
       .failing = Flush::kFile,
       .holds = false,
       .step =
           [this](const FileIdentity&) {
             return this->files().CopyToFreshFile(this->P(L"from.exe"), nullptr, this->P(L"to.exe"),
                                                  nullptr);
           },
       .fromStays = true,
       .standsAtTo = false,
       .heldAtTo = false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const FileIdentity made = this->Made(L"from.exe", "the program");
    if (row.holds) {
      EXPECT_TRUE(this->files().Hold(this->P(L"from.exe"), made));
    }
    {
      const auto failing = this->world.FailFlushes(row.failing);
      EXPECT_FALSE(row.step(made));
    }
    EXPECT_EQ(this->world.Contents(L"from.exe"),
              row.fromStays ? std::optional<std::string>("the program") : std::nullopt);
    EXPECT_EQ(this->world.Contents(L"to.exe"),
              row.standsAtTo ? std::optional<std::string>("the program") : std::nullopt);
    if (row.heldAtTo) {
      EXPECT_FALSE(this->world.OtherDeletes(L"to.exe")) << "the failed move let go of the hold";
    }
    if (row.holds && row.fromStays) {
      EXPECT_FALSE(this->world.OtherDeletes(L"from.exe")) << "the failed copy let go of the hold";
    }
    this->files().LetGo();
    if (row.standsAtTo) {
      EXPECT_TRUE(this->files().RenameToFreeName(this->P(L"to.exe"), this->P(L"again.exe"), nullptr,
                                                 nullptr));
      EXPECT_EQ(this->world.Contents(L"again.exe"), "the program");
    }
    for (const wchar_t* name : {L"from.exe", L"from.exe.source", L"to.exe", L"again.exe"}) {
      ASSERT_TRUE(this->files().RemoveFileOrLink(this->P(name)));
    }
  }
}

REGISTER_TYPED_TEST_SUITE_P(
    FileSystemContract, FileExistsAndSizeForAPlainFileWhoeverHoldsIt,
    NameSameFileForEveryNameOfOneFile, AFreshCopyIsWholeAndHasItsOwnIdentity,
    ACopyReplacesWhateverStoodAtItsDestination, ACopyWaitsForPassingReadersAndFailsWhenItCannotRead,
    ADeleteFreesTheNameAtOnceOrLeavesTheFileWhole, ADeleteOrRemovalTakesOneNameOfAHardLinkOnly,
    ARemovalLeavesNothingAtTheName, ARenameMovesTheFileItselfToAFreeName,
    ARenameNeverReplacesWhatStandsAtTheNewName, TheIdentityTellsApartTwoCopiesOfOneFile,
    OnlyTheFileJudgedIsCopiedOrDeleted, ARenameWaitsForPassingReadersAndFailsWhileHeld,
    AHeldFileCanBeNeitherDeletedRenamedNorWrittenUntilLetGo,
    AHoldLetsReadersSharingDeletionInAndIsRefusedByOthers, OneFileIsHeldAtATime,
    AHeldFileMovesThroughItsHoldToAFreeNameOnly, AHeldFileIsCopiedThroughItsHoldToAFreeNameOnly,
    AStepWhoseFlushFailsFails, ReadOnlyFiles, AReadOnlyFileWithSeveralNamesIsNeverMadeWritable);

}  // namespace ktupdate::contract
