// The contract suite on the simulated file system: the same cases as on the real machine.
#include "tests/contract/file_system_contract.h"
#include "tests/contract/main_program_contract.h"
#include "tests/contract/simulated_world.h"

namespace ktupdate::contract {

INSTANTIATE_TYPED_TEST_SUITE_P(Simulated, FileSystemContract, SimulatedWorld);
INSTANTIATE_TYPED_TEST_SUITE_P(Simulated, MainProgramContract, SimulatedWorld);

}  // namespace ktupdate::contract
