// The defences the updater asks of the system for its own process at start-up, before it touches
// any file: it runs elevated on paths an ordinary user may be able to change.
#pragma once

namespace ktupdate {

// What the system reports in force for this process after the request. All false where the
// system cannot say (older than Windows 8, or a system that does not answer).
struct MitigationsInForce {
  bool readBack = false;          // the system answered the read-back at all
  bool redirectionTrust = false;  // links made by non-administrators are not followed
  bool noRemoteImages = false;    // no program code is loaded from a network share
  bool noLowLabelImages = false;  // nor from a file a low-integrity process could have written
  bool preferSystem32 = false;    // a DLL is looked for in the system folder first
};

// Asks the system to refuse, for this process, redirection through junctions and other links
// that a non-administrator made (Windows 11 22H2, and Windows 10 updates that carry it), and
// loading images from remote shares or from files with a low integrity label (Windows 10 and
// later). A system that lacks a policy, or refuses it, leaves the process as it was, and the
// updater carries on. Returns what the system then reports in force.
MitigationsInForce EnableProcessMitigations();

}  // namespace ktupdate
