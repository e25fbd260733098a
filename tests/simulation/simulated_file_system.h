// A file system in memory for the engine's seam, with a fault injector, so that a test can fail
// every call of a replacement in turn. What it models:
//  - files with contents and a read-only mark, under names compared case-insensitively; one file
//    may have several names (hard links);
//  - holders: processes with a file open, each for what it opened it for (its attributes only,
//    reading, writing, deleting, or as the image of a running program) and with its share modes,
//    which refuse the opens that conflict with them as Windows does; an open for attributes only
//    records no sharing and refuses nothing;
//  - deletes that stay pending: a name deleted by another process while any handle is open on
//    its file (even one for attributes only) stays taken until the last one closes; meanwhile
//    nothing opens, replaces or renames onto it. The engine's own deletes free the name at once,
//    as the real layer's do (they rename the entry aside first);
//  - signatures: a file signed by a publisher carries a signature over all its other bytes, so
//    that a copy changed or torn since is no longer signed, and a version record of one program
//    and version; no file is a program file (PE image), so nothing compares kinds; the updater
//    itself is signed or not;
//  - a write cache per file: what was written is seen at once but is durable only after a flush;
//  - a journal of name changes (create, delete, rename), applied in order: a flush makes durable
//    every change up to the last one that concerned the flushed file, a rename with write-through
//    every change up to itself;
//  - faults, each at one numbered call: fail the call with an error it can really return, stop the
//    process after it, cut the power after it (unflushed data dropped or torn, a prefix of the
//    journal kept), or change the world right before it.
// Portable: it builds natively and for Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/file_system.h"
#include "engine/main_program.h"

namespace ktupdate::simulation {

// One call of the engine as the injector counts it. A fresh copy is five calls, the steps of the
// real one, so that a fault can fall between them.
enum class Call {
  kExists,
  kSize,
  kSameFile,
  kCopyRemoveDestination,
  kCopyOpenSource,
  kCopyCreate,
  kCopyWrite,
  kCopyFlush,
  kDelete,
  kRemove,
  kRename,
  kHold,
  kLetGo,
  kPause,
  kWaitForRelease,
  kStart,
  kSignedBy,
  kTurn,  // the wait for the turn among updaters on the main file
};

enum class Error {
  kAccessDenied,
  kSharingViolation,
  kDiskFull,
  kNotFound,
  kPathNotFound,
  kAlreadyExists,
  kQuitRequested,  // not an error of the file system: a request to close the window during a wait
  // A rename made, but the flush of its folder failed afterwards (a disk that fails): the file
  // stands at its new name, its name not known to be on the disk, and the call returns false.
  kNameNotFlushed,
};
inline constexpr int kErrorKinds = static_cast<int>(Error::kNameNotFlushed) + 1;

// The errors a call can really return on Windows (empty for a call that cannot fail or whose
// failure is not looked at). The real-file tests show each of them happening.
const std::vector<Error>& ErrorsOf(Call call);

enum class CutData {
  kDropped,  // unflushed writes are lost: the file holds what its last flush made durable
  kTorn,     // the file keeps its new length, but only its first half was written
};

// What another process does between two calls of the engine.
enum class Change {
  kRemoveBackup,            // a cleaner removes the backup
  kTakeBackupName,          // another file is put at the backup name
  kTakeStagingName,         // another file is put at the staging name
  kEmptyNewFile,            // the host truncates the new file
  kReplaceNewFile,          // the host puts a newer program at the new file's name
  kHoldMainAsRunning,       // the main program starts again: read shared, no write or delete
  kHoldMainUnreadable,      // a process holds the main file without read sharing
  kHoldStagingLikeScanner,  // a scanner holds the staged copy, sharing only reading, for good
  kHoldBackupLikeScanner,
  kHoldNewFileLikeScanner,
  kOpenMainForAttributes,  // an indexer opens the main file for its attributes only, for good
  kHoldMainSharingDelete,  // a scanner reads the main file, sharing reading and deletion, for good
  kTamperStagedCopy,       // the staged copy changed in place, its size and times kept
  // Someone who may write the folder renames a copy of the main file over its name (only while
  // nobody has the main file open, and not over a read-only one): alike but for its identity, it
  // is not the file the run judged.
  kCopyPutAtMainName,
  // Another updater for the same main file held the turn until now (only right before the wait
  // for the turn: at any other call it does nothing), and the turn comes after it. It installed
  // the new file as a whole run does (the main file replaced, the helper files and the new file
  // removed, the program started and running), or the same leaving the new file (it could not
  // remove it), or it changed nothing (it failed, or it refused the new file, and the program it
  // started has exited already).
  kAnotherUpdaterInstalled,
  kAnotherUpdaterInstalledLeavingNewFile,
  kAnotherUpdaterChangedNothing,
};

// What a process opened a file for. Share modes count only between opens that read, write or
// delete data: one for attributes only neither refuses others nor is refused.
enum class Access {
  kAttributes,
  kRead,
  kWrite,
  kDelete,
  kRunningImage,  // read, sharing reading and deletion; it can be renamed, never deleted or written
  kReadAndDelete,  // the engine's hold: read, and rename through it
};

// The share modes of an open: what it lets others do meanwhile.
struct Sharing {
  bool read = false, write = false, del = false;
};

enum class FaultKind { kFail, kStop, kPowerCut, kChange };

struct Fault {
  int call = 0;  // the number of the call it hits, from 0
  // The run it hits: 0 the first, 1 the run after it on what the first left (the recovery run).
  // The calls of each run are counted from 0.
  int run = 0;
  FaultKind kind = FaultKind::kFail;
  Error error = Error::kAccessDenied;     // kFail
  CutData data = CutData::kDropped;       // kPowerCut
  int namesKept = 0;                      // kPowerCut: unsynced journal entries that survive
  Change change = Change::kRemoveBackup;  // kChange, made right before the call
};

std::string Describe(const Fault& fault);
std::string Describe(Call call);

// The three names of one installation and the new file, as the engine derives them.
struct Names {
  std::wstring main, newFile, backup, staging;
};
Names NamesFor(const std::wstring& mainPath, const std::wstring& newPath);

class SimulatedFileSystem final : public FileSystem, public MainProgram {
 public:
  explicit SimulatedFileSystem(Names paths) : paths_(std::move(paths)) {}

  // `contents` with a signature of `publisher` over them, as a signing tool would write it.
  static std::string Signed(const std::string& contents, const Publisher& publisher);
  // True when `contents` carry a valid signature by `publisher` (never for an empty issuer).
  static bool IsSignedBy(const std::string& contents, const Publisher& publisher);
  // What `contents` say of themselves for the vendor rule: the signer their signature names, if
  // it is valid; never a version record.
  static SignedFileFacts FactsOf(const std::string& contents);
  // The publisher of the updater's own signature; nothing: an unsigned updater.
  std::optional<Publisher> updaterPublisher;

  // The world before a run; what these make is durable.
  void Put(const std::wstring& path, const std::string& contents, bool readOnly = false);
  void Link(const std::wstring& existing, const std::wstring& path);

  std::optional<std::string> Contents(const std::wstring& path) const;
  bool IsReadOnly(const std::wstring& path) const;
  bool SameFile(const std::wstring& first, const std::wstring& second) const;
  // True while the name stays taken by a delete that waits for the file's last handle to close.
  bool DeletePending(const std::wstring& path) const;

  // Another process, as a Win32 program makes these steps. OpenAsOther opens the file at `path`
  // and keeps it open until CloseAsOther; it returns the open's number, or nothing when no file
  // is there, its delete is pending, or the open conflicts with the others.
  std::optional<int> OpenAsOther(const std::wstring& path, Access access, Sharing sharing);
  void CloseAsOther(int open);
  // DeleteFileW: an open for deletion sharing everything, then the delete, which stays pending
  // while another handle is open on the file.
  bool OtherDeletes(const std::wstring& path);
  // MoveFileExW replacing nothing.
  bool OtherRenames(const std::wstring& from, const std::wstring& to);
  // An open for writing that shares everything, then `contents` written and flushed.
  bool OtherWrites(const std::wstring& path, const std::string& contents);
  // A new file of another process at a free name.
  bool OtherCreates(const std::wstring& path, const std::string& contents);

  // Faults for the calls to come, and what changes make (the contents they put at names).
  void SetFaults(std::vector<Fault> faults) { faults_ = std::move(faults); }
  // For the contract suite, which names no call by number: while set, every call of this kind
  // that can fail with this error (ErrorsOf) does, beside the numbered faults.
  std::optional<std::pair<Call, Error>> failEvery;
  std::string foreignContents = "a file of another program";
  std::string newerProgram = "a newer program put there meanwhile";

  // Called after every call of the engine, and after every change made by another process
  // (`byWorld`), for a checker to look at every moment.
  std::function<void(bool byWorld)> onMoment;

  // Called right before each call of the engine, with its number, before any fault due at it.
  std::function<void(int call)> beforeCall;
  // Everything about this world that decides what the calls from here on do and return: each
  // file's contents, durable contents, mark and time, the names live and durable, the journal,
  // every open (without its number, which nothing compares), the deletes pending, the engine's
  // hold, the starts, the clock, whether the process stopped, and what every call so far told the
  // engine (its result and what it read back), which is all the engine's own state derives from.
  // Two runs with equal keys at one call number, facing the same faults from there on, make the
  // same calls with the same results.
  std::string StateKey() const;

  // A new process on the same disk, as after a stop or a power cut: the other processes' holders
  // are gone, the faults are spent and the calls are counted from 0 again. What the calls told
  // the old process and the starts it saw are no longer part of StateKey: the new one knows
  // nothing of them.
  void StartAgain();

  bool Stopped() const { return stopped_; }
  // What each call of this process was, and after it how many journal entries were not yet
  // durable and whether any file held unflushed data: what a power cut there could lose.
  struct CallRecord {
    Call call;
    int pendingNameChanges;
    bool unflushedData;
  };
  const std::vector<CallRecord>& Trace() const { return trace_; }
  // Every start of a program by any process on this disk, with what stood at its path right then
  // (nothing when no file stood there: a start that fails on Windows, recorded all the same).
  struct StartRecord {
    std::wstring path;
    std::optional<std::string> contents;
    bool byAnotherUpdater = false;  // the one that held the turn before this one
    // Made while the program that other updater started still ran from the file.
    bool whileAnotherUpdatersProgramRuns = false;
  };
  const std::vector<StartRecord>& Starts() const { return starts_; }
  // Whether a program this process started (Start) still runs from the file at `path`, holding it
  // as its image; EndStartedPrograms makes every such program exit.
  bool ProgramRuns(const std::wstring& path) const;
  void EndStartedPrograms();

  // The simulated disk has one folder, which nothing renames or removes: it is always held, and
  // a name in it is started by its own path. Neither is a call that faults are counted against.
  bool HoldFolderOf(const std::wstring&) override { return true; }
  void LetGoOfFolder() override {}
  // Nothing else in the simulated world moves a name's meaning under the engine (no links), so a
  // kept source is the file at its path: copies and the delete go by the path as before.
  bool KeepSource(const std::wstring&) override { return true; }
  void LetGoOfSource() override {}
  std::wstring PathToStart(const std::wstring& path) override { return path; }
  bool FileExists(const std::wstring& path) override;
  bool FileSize(const std::wstring& path, std::uint64_t& size) override;
  bool NameSameFile(const std::wstring& first, const std::wstring& second) override;
  bool CopyToFreshFile(const std::wstring& source, const FileIdentity* expectedSource,
                       const std::wstring& destination, FileIdentity* copied) override;
  bool DeletePlainFile(const std::wstring& path, const FileIdentity* expected,
                       ReadOnlyFile readOnly) override;
  bool RemoveFileOrLink(const std::wstring& path) override;
  bool RenameToFreeName(const std::wstring& from, const std::wstring& to,
                        const FileIdentity* expected, RuleCheck* check) override;
  bool Hold(const std::wstring& path, const FileIdentity& expected) override;
  void LetGo() override;
  bool MoveHeld(const std::wstring& to) override;
  bool CopyHeldToFreeName(const std::wstring& to) override;
  const Publisher* UpdaterPublisher() override;
  bool ReadSignedFacts(const std::wstring& path, SignedFileFacts& facts,
                       FileIdentity* identity) override;
  void Pause(unsigned milliseconds) override;
  // The simulated updater is never its own main file. Another updater works beside it only as a
  // change right before the wait for the turn (kAnotherUpdater...); a quit request ends that
  // wait as it ends the release wait.
  bool IsTheUpdater(const std::wstring&) override { return false; }
  Turn WaitForTurn(const std::wstring& mainPath) override;
  void EndTurn() override {}
  bool WaitFileWritable(const std::wstring& mainPath) override;
  // Compares what every reader sees now; no call of the fault schedule.
  bool IsInstalled(const std::wstring& mainPath, const std::wstring& newPath) override;
  void Start(const std::wstring& mainPath) override;

 private:
  struct File {
    std::string contents;  // as every reader sees it now
    std::string durable;   // as of its last flush
    bool readOnly = false;
    std::uint64_t lastWrite = 0;
  };
  struct Holder {
    int id;
    int file;
    Access access;
    Sharing sharing;
    bool byEngine = false;
  };
  // One entry of the journal: names bound to files (or unbound, -1), applied together.
  using NameChange = std::vector<std::pair<std::wstring, int>>;

  // Makes one call: any change due before it, then `step` (given the error to fail with, if
  // one is due), then any stop or power cut due after it. A stopped process makes no calls: each
  // then returns false and changes nothing.
  template <typename Step>
  bool Make(Call call, Step step);
  void MakeChange(Change change, Call before);
  // What another updater that held the turn did: a whole run on the same names, or nothing.
  void AnotherUpdatersTurn(bool installs, bool leavesNewFile);
  void CutPower(const Fault& fault);
  bool HasUnflushedData() const;

  int FileAt(const std::wstring& path) const;  // -1 when no file stands there
  int NamesOf(int file) const;                 // its names, those kept by a pending delete included
  int AddFile(std::string contents);           // durable contents, no name yet
  void Journal(NameChange change);
  void SyncUpTo(size_t entries);  // makes the first `entries` journal entries durable
  void SyncNamesOf(int file);
  // Whether an open of `file` for `access` sharing `sharing` conflicts with the opens held on it.
  bool Conflicts(int file, Access access, Sharing sharing) const;
  bool IsRunningImage(int file) const;
  // The file at `path` when an open of it can succeed: a file is there, its delete is not pending.
  int OpenableAt(const std::wstring& path) const;
  int Hold(int file, Access access, Sharing sharing, bool byEngine);
  // Ends the deletes that waited for the last handle on their file.
  void FinishPendingDeletes();
  FileIdentity IdentityOf(int file) const;
  void LetGoNow();
  bool RemoveFileOrLinkAs(Call call, const std::wstring& path);

  Names paths_;
  std::vector<File> files_;
  std::map<std::wstring, int> live_;     // by lowered name: what every call sees
  std::wstring heldName_;                // by lowered name: the engine's hold
  std::map<std::wstring, int> durable_;  // by lowered name: what survives any power cut
  std::vector<NameChange> journal_;      // not yet durable, oldest first
  std::vector<Holder> holders_;
  int nextHolder_ = 0;
  std::map<std::wstring, int> pendingDeletes_;  // by lowered name: names kept until the last close
  std::vector<Fault> faults_;
  std::vector<CallRecord> trace_;
  std::vector<StartRecord> starts_;
  size_t startsOfThisProcess_ = 0;    // the first of starts_ made since the last StartAgain
  std::vector<int> startedPrograms_;  // their holders' numbers
  std::uint64_t clock_ = 1;
  int copiesOfHeld_ = 0;  // for a name nobody uses beside the copy's destination
  std::string told_;      // what each call told the engine, for StateKey
  bool stopped_ = false;
  bool turnAfterAnother_ = false;  // another updater's turn ended right before this wait
  std::optional<int> anotherUpdatersProgram_;  // the holder of the program it started
};

}  // namespace ktupdate::simulation
