// What the engine asks of the file system, in its own words: whether a plain file stands at a
// name, its size and identity, who signed it, a fresh copy made durable, a delete, a move that
// never replaces, and a pause. The real one (engine/win32/file_system.h) keeps these promises on
// paths an ordinary user may change: it acts through handles on the entry it opened and checked,
// tries again what a passing reader blocks, renames a deleted entry aside and flushes folders;
// the tests put a simulated one in its place to fail every call in turn.
// Portable: no Windows header, so that the engine logic written against it also builds natively.
#pragma once

#include <cstdint>
#include <string>

#include "engine/publisher.h"
#include "engine/vendor_rule.h"

namespace ktupdate {

// Which file a name stood for: its volume and its index on that volume, with its size and
// last-write time, which tell apart a file that took over the index of a deleted one (file
// systems that reuse indexes, as Unix ones do under Wine).
struct FileIdentity {
  std::uint32_t volume = 0;
  std::uint32_t indexHigh = 0;
  std::uint32_t indexLow = 0;
  std::uint64_t size = 0;
  std::uint64_t lastWrite = 0;
  bool operator==(const FileIdentity&) const = default;
};

enum class ReadOnlyFile {
  kRefuse,  // a read-only file is not deleted
  kClear,   // the read-only attribute is cleared on the file itself, then it is deleted
};

// Every step on a path takes it as it is. A step that fails says only that it failed: the engine
// needs only the bool, and reads no reason elsewhere. The one reason it acts on, the rule's refusal
// of a file, is a value of its own (RuleCheck).
//
// Durability on return: what a step that returns true made (a copy's data, a new name) is on the
// disk when it returns, so that a power cut right after it keeps it. A flush that fails is no
// flush: the step that needed it returns false. A step that creates a file never opens an entry
// that already stands at the name (a file, or a link planted there): it creates a new one or
// fails.
class FileSystem {
 public:
  // Opens the folder that holds `path` once, following the links of the path as they stand at
  // this moment, and keeps it open until LetGoOfFolder, so that nobody can rename or remove that
  // folder meanwhile (nor, as far as they can be held too, the folders above it). Every later step
  // on a name in that folder (a path whose folder is spelled exactly as `path`'s: the main file,
  // its backup and staging names, a new file beside them) acts in the folder held, never by the
  // path again: a link of the path pointed elsewhere, or a folder of the path renamed, changes
  // nothing about where these steps act. False, with nothing held, when the folder cannot be
  // held so (no folder before the name, no such folder, not a folder on a disk, another process
  // keeps it from being held): a run then changes nothing. A second call replaces the first.
  // The engine holds a folder only through FolderHold, which lets go (names go by their paths
  // again) when it ends.
  virtual bool HoldFolderOf(const std::wstring& path) = 0;
  virtual void LetGoOfFolder() = 0;

  // The path to start the program at `path` by: for a name in the held folder, the path the
  // system gives for that folder now, with the name, so that the program started is the one in
  // the folder the steps acted in (in the long-path form when `path` was given so); any other path
  // as it is. Empty, so that nothing is started, when that name does not lead to the held folder
  // itself (the system cannot tell it, or another folder stands at it by now).
  virtual std::wstring PathToStart(const std::wstring& path) = 0;

  // True only for a plain file on a disk: not a folder, a device, a pipe or a link to a folder.
  virtual bool FileExists(const std::wstring& path) = 0;

  // The size of the file at `path`; false when it cannot be read.
  virtual bool FileSize(const std::wstring& path, std::uint64_t& size) = 0;

  // True when both paths name one existing file (the same path, another spelling of it, or a
  // hard link to it). Without the identities, the full paths are compared case-insensitively.
  virtual bool NameSameFile(const std::wstring& first, const std::wstring& second) = 0;

  // Copies `source` to `destination` as a file that did not exist before (so that a link planted
  // at `destination` is never written through), with normal attributes (a read-only source gives
  // a writable copy) and the source's times, and flushes it to disk after its last write. Whatever
  // stood at `destination` is removed first; if something takes the name again before the copy
  // is created there (another process plants a file or a link), that entry is left as it is and
  // the copy fails. With `expectedSource`, only the file it names is copied: the source is
  // checked through the open the copy reads, before anything is written, so another file put at
  // `source` meanwhile is never copied (false, nothing at `destination`). On success the copy's
  // identity goes to `copied` if given; on failure (the flush included) a partial copy is removed
  // and false is returned.
  virtual bool CopyToFreshFile(const std::wstring& source, const FileIdentity* expectedSource,
                               const std::wstring& destination, FileIdentity* copied) = 0;

  // Keeps the plain file at `path` (the entry itself: a link is refused) open from now on, sharing
  // only reading, so that nobody can write, rename, replace or remove it meanwhile, until
  // LetGoOfSource or its delete. While it is kept, CopyToFreshFile from `path` reads the file
  // through that open, and DeletePlainFile of `path` deletes the file that open names and ends the
  // keep: whatever the path leads to by then is never opened. One source is kept at a time. False,
  // with nothing kept, when it cannot be opened so (no plain file there, held by another process
  // without sharing reading). The engine keeps a source only through SourceKeep.
  virtual bool KeepSource(const std::wstring& path) = 0;
  virtual void LetGoOfSource() = 0;

  // Deletes the plain file at `path`. True when its name is gone: free at once, even while another
  // process keeps the file open in a way that allows its deletion (an indexer that reads only its
  // attributes, a scanner that shares deletion); the file itself goes when they let go. False,
  // with the file left as it was, when it is a link, a folder or a device, or when it cannot be
  // deleted (held without delete sharing, the image of a running program, read-only with
  // kRefuse, no rights). A read-only file with several names (a hard link) is never made writable:
  // the mark belongs to the file, not to the name, so with kClear too it is refused, every name
  // left as it was and the file still read-only. With `expected`, only the file it names is
  // deleted, checked through the open that deletes it: another file put at `path` meanwhile is
  // left as it is, and the delete fails.
  virtual bool DeletePlainFile(const std::wstring& path, const FileIdentity* expected,
                               ReadOnlyFile readOnly) = 0;

  // Removes whatever file or link stands at `path` (a link itself, never its target), clearing a
  // read-only attribute on it first; its name goes at once, as with DeletePlainFile. True when
  // nothing stands there afterwards; false for a folder, a device, or an entry that could not be
  // removed (a read-only file with several names among them, as for DeletePlainFile).
  virtual bool RemoveFileOrLink(const std::wstring& path) = 0;

  // Renames the plain file at `from` to `to`, which must not exist: whatever takes that name
  // meanwhile is left alone and the rename fails, and so does a name another process deleted
  // while the file is still open somewhere (it stays taken until the last handle closes). With
  // `expected`, only the file it names is renamed: the entry is checked and renamed in one step,
  // so another file put at `from` meanwhile stays where it is. With `check`, only a file its
  // vendor rule allows (VendorRule::Judge, with the signature's digest checked) is renamed, all
  // of it read through the same open of the file that the rename acts on, which nobody may write
  // meanwhile: what was checked is what moves. A refusal leaves its reason in `check` only. No data
  // is copied, so no disk space is needed. The new name is durable when the call returns true: the
  // folder is flushed after the rename. False also when the rename was made but that flush
  // failed: the file then stands at `to`, its name not known to be on the disk. Where the file
  // system cannot flush a folder at all (a network share), its refusal is no failure: the name
  // still reaches the disk in the order of the changes made before it.
  virtual bool RenameToFreeName(const std::wstring& from, const std::wstring& to,
                                const FileIdentity* expected, RuleCheck* check) = 0;

  // Keeps the plain file at `path` (the entry itself, a link is not followed), if it is the file
  // `expected` names, from being written, renamed, replaced or removed by anyone (this engine
  // included, but for MoveHeld) until LetGo; others may go on reading it if they share deletion
  // (scanners commonly do). True when it is so held; false also while another process has it
  // open for writing or deleting, or without sharing reading and deletion. One file is held at a
  // time. The engine takes a hold only through FileHold, which lets go when it ends.
  virtual bool Hold(const std::wstring& path, const FileIdentity& expected) = 0;
  virtual void LetGo() = 0;
  // Renames the held file to `to`, which must not exist (as RenameToFreeName), through the hold
  // itself, so that nobody can take it away between the hold and the rename, flushes the folder
  // as RenameToFreeName does, and lets go of it. False, still holding it, when it cannot be
  // renamed, or when it was renamed but the flush failed (it is then held at `to`).
  virtual bool MoveHeld(const std::wstring& to) = 0;
  // Puts a fresh copy of the held file at `to`, which must not exist, when the held file itself
  // cannot be moved there: the copy is made from the held file's own data, read through the hold
  // (so nobody can have changed or taken it), under a name beside `to` that nobody uses, flushed,
  // and only then renamed to `to` as RenameToFreeName renames (never replacing, durable on
  // return): `to` never holds a partial file. The copy has normal attributes and the held file's
  // times. The hold stays either way. False, with the partial copy removed, when nothing is held
  // or the copy, its flush or its rename fails (a full disk, a name taken meanwhile); only a stop
  // or a power cut can leave a partial copy, under its own name beside `to`. False also when the
  // copy was renamed but the folder flush failed, as for RenameToFreeName: the whole copy then
  // stands at `to`, its name not known to be on the disk.
  virtual bool CopyHeldToFreeName(const std::wstring& to) = 0;

  // The publisher of the updater's own signature, read at the first call and kept: nullptr for an
  // unsigned updater (a development build), which installs any file. A signed updater installs
  // only what its vendor rule allows (engine/vendor_rule.h).
  virtual const Publisher* UpdaterPublisher() = 0;

  // Reads what the plain file at `path` (the entry itself: a link is refused) says of itself for
  // the vendor rule: the signer named in its certificate table, whether that table holds only
  // its signature, and its version record. Quick: the digest is not checked (signatureValid
  // says only that a signer was found), so it serves to refuse early and to tell whose program
  // stands at a path, never to allow an install. The identity of the file read, through the same
  // open, goes to `identity` if given: the file judged, for the steps that must act on it alone.
  // False when the file cannot be read.
  virtual bool ReadSignedFacts(const std::wstring& path, SignedFileFacts& facts,
                               FileIdentity* identity) = 0;

  // Blocks the thread; no messages are handled meanwhile.
  virtual void Pause(unsigned milliseconds) = 0;

 protected:
  ~FileSystem() = default;
};

// The folder of one path held (FileSystem::HoldFolderOf) for as long as this object lives.
class FolderHold {
 public:
  FolderHold(FileSystem& files, const std::wstring& path)
      : files_(files), held_(files.HoldFolderOf(path)) {}
  ~FolderHold() {
    if (held_) files_.LetGoOfFolder();
  }
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;

  explicit operator bool() const { return held_; }

 private:
  FileSystem& files_;
  bool held_;
};

// A source kept open (FileSystem::KeepSource) for as long as this object lives, or until its
// delete.
class SourceKeep {
 public:
  SourceKeep(FileSystem& files, const std::wstring& path)
      : files_(files), kept_(files.KeepSource(path)) {}
  ~SourceKeep() {
    if (kept_) files_.LetGoOfSource();
  }
  SourceKeep(const SourceKeep&) = delete;
  SourceKeep& operator=(const SourceKeep&) = delete;

  explicit operator bool() const { return kept_; }

 private:
  FileSystem& files_;
  bool kept_;
};

// A hold on one file (FileSystem::Hold) for as long as this object lives.
class FileHold {
 public:
  FileHold(FileSystem& files, const std::wstring& path, const FileIdentity& expected)
      : files_(files), held_(files.Hold(path, expected)) {}
  ~FileHold() {
    if (held_) files_.LetGo();
  }
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;

  explicit operator bool() const { return held_; }

  // FileSystem::MoveHeld: the hold ends when the move succeeds.
  bool MoveTo(const std::wstring& to) {
    if (held_ && files_.MoveHeld(to)) held_ = false;
    return !held_;
  }
  // FileSystem::CopyHeldToFreeName: the hold stays, and ends with this object.
  bool CopyTo(const std::wstring& to) { return held_ && files_.CopyHeldToFreeName(to); }

 private:
  FileSystem& files_;
  bool held_;
};

}  // namespace ktupdate
