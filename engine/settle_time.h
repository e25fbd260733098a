// The pause the engine makes after each step that changes a file beside the program, so that a
// scanner or an indexer that the step woke can finish with the file first. Portable.
#pragma once

namespace ktupdate {

// In milliseconds, through FileSystem::Pause; no messages are handled meanwhile. It falls:
//  - in the replacement (ReplaceMainFile): after the copy to the backup (made or not), after the
//    delete of the main file (done or not), and after the new file's move into place (only when
//    it moved);
//  - in the run (RunUpdate): after the release wait, when a main file stood and was released,
//    and before the main program is started.
inline constexpr unsigned kSettleTime = 200;

}  // namespace ktupdate
