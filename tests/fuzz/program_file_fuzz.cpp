// Fuzz target for the reader of program files (engine/program_file.h), built natively with clang:
// the input is a whole file. The sanitizers catch any read outside the input; the properties below
// follow from the header's contract for every input, and a violation names itself on stderr and
// stops the run with __builtin_trap(). The seeds are real images (tools/fuzz program_file makes
// them from the build): the project's own builds, signed and unsigned, a DLL, a truncated and a
// padded one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "engine/program_file.h"

namespace ktupdate {
namespace {

void Require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "program_file_fuzz: does not hold: %s\n", property);
  __builtin_trap();
}

}  // namespace
}  // namespace ktupdate

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ktupdate;
  const std::span<const unsigned char> file(data, size);
  const std::optional<ProgramImage> image = ReadProgramImage(file);
  if (!image) return 0;
  // A PE image has at least its DOS header, the PE signature and a file header.
  Require(size >= 64, "an image is at least its DOS header long");
  if (image->signatureSize != 0) {
    Require(image->signatureOffset <= size && image->signatureSize <= size - image->signatureOffset,
            "the signature lies inside the file");
    // The table ends the file: the signature, rounded up to 8 bytes with its entry's header,
    // reaches the end.
    Require(size - (image->signatureOffset + image->signatureSize) < 8,
            "only the rounding follows the signature");
    Require(data[image->signatureOffset] == 0x30, "the signature is DER signed data");
  }
  // The same bytes read the same way: the reader keeps no state.
  const std::optional<ProgramImage> again = ReadProgramImage(file);
  Require(again && again->kind == image->kind && again->whole == image->whole &&
              again->release == image->release,
          "a second read gives the same");
  return 0;
}
