// The compiled-matcher cache's loader over arbitrary file bytes: the cache
// folder is the user's, but a file in it may be damaged, truncated, or
// written by a program of the user's that is not Vestrel.
//
// Input: one byte whose low bit picks the form, then the rest:
// - 0: the rest is a whole cache file, checked against the recipe digest it
//   names (or a fixed one when it names none), so well-formed files reach
//   the library's checks and deserialisation;
// - 1: the rest is a serialised database, wrapped as CacheFileBytes wraps
//   it, so the library's own checks of the payload are exercised.
// Properties:
// - loading never crashes, and a database it returns scans a text;
// - a file never serves a recipe digest other than the one written in it;
// - a file whose tag or checksum is changed is never loaded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "scanner/bytefilter/compiled_database_cache.h"

namespace {

using namespace vestrel;

constexpr std::string_view kTag = "vestrel-hs-db-2\n";
constexpr std::size_t kDigestChars = 64;
const std::string kFixedDigest(kDigestChars, 'a');

bool IsDigest(std::string_view text) {
  if (text.size() != kDigestChars) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Another valid digest: the first digit changed.
std::string OtherDigest(std::string digest) {
  digest[0] = digest[0] == '0' ? '1' : '0';
  return digest;
}

void ScanOnce(const hs_database_t* database) {
  hs_scratch_t* scratch = nullptr;
  if (hs_alloc_scratch(database, &scratch) != HS_SUCCESS) return;
  static constexpr char kText[] = "<?php eval($_POST['x']); passthru('id'); ?>";
  hs_scan(
      database, kText, sizeof kText - 1, 0, scratch,
      [](unsigned int, unsigned long long, unsigned long long, unsigned int, void*) { return 0; }, nullptr);
  hs_free_scratch(scratch);
}

// Loads file for digest; scans with what it gets; true when it loaded.
bool Loads(std::string_view file, const std::string& digest) {
  hs_database_t* database = DatabaseFromCacheFile(file, digest);
  if (database == nullptr) return false;
  ScanOnce(database);
  hs_free_database(database);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::Bytes(data + 1, size - 1);
  std::string file;
  std::string digest = kFixedDigest;
  if ((data[0] & 1) == 0) {
    file = std::string(rest);
    if (rest.size() >= kTag.size() + kDigestChars && IsDigest(rest.substr(kTag.size(), kDigestChars))) {
      digest = std::string(rest.substr(kTag.size(), kDigestChars));
    }
  } else {
    file = CacheFileBytes(digest, rest);
    VESTREL_FUZZ_CHECK(!file.empty());
  }

  const bool loaded = Loads(file, digest);
  VESTREL_FUZZ_CHECK(!Loads(file, OtherDigest(digest)));
  if (loaded) {
    std::string retagged = file;
    retagged[0] ^= 1;
    VESTREL_FUZZ_CHECK(!Loads(retagged, digest));
    std::string damaged = file;
    damaged[kTag.size() + kDigestChars] ^= 1;  // the checksum's first byte
    VESTREL_FUZZ_CHECK(!Loads(damaged, digest));
  }
  return 0;
}
