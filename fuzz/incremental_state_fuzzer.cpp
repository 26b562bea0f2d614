// The incremental state's parser over arbitrary bytes. The state file is the
// scan's own (one owned by another user is never read), but it may be
// damaged, truncated, or of another build.
//
// Input: one byte whose low bit picks the form, then the rest:
// - 0: the rest as it is (the checksum refuses nearly everything);
// - 1: the rest with its last 32 bytes replaced by the SHA-256 of the others,
//   so that the checks behind the checksum are reached.
// Properties:
// - parsing never crashes nor allocates by the counts and lengths it reads;
// - a state it accepts answers look-ups of any path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scanner/files/digest.h"
#include "scanner/walk/incremental_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0 && bytes.size() >= 32) {
    bytes.replace(bytes.size() - 32, 32, vestrel::Sha256(std::string_view(bytes.data(), bytes.size() - 32)));
  }
  const std::string probe = bytes.substr(0, 16);
  std::string problem;
  const std::optional<vestrel::IncrementalState> state = vestrel::IncrementalState::Parse(std::move(bytes), problem);
  if (!state) {
    if (problem.empty()) __builtin_trap();
    return 0;
  }
  (void)state->Find("");
  (void)state->Find(probe);
  (void)state->Find("/var/www/index.php");
  return 0;
}
