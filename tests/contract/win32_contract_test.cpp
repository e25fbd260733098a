// The contract suite on the real machine: the Win32 file system, other processes played by the
// fixtures. Under Wine; the read-only case also as an ordinary Unix user.
#include "tests/contract/file_system_contract.h"
#include "tests/contract/main_program_contract.h"
#include "tests/contract/win32_world.h"

namespace ktupdate::contract {

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, FileSystemContract, Win32World);
INSTANTIATE_TYPED_TEST_SUITE_P(Win32, MainProgramContract, Win32World);

}  // namespace ktupdate::contract
