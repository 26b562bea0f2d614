// Compiled Vectorscan databases kept on disk between scans, so a scan with
// the same patterns loads its matcher in milliseconds instead of compiling it.
//
// A database is stored under a name that is the SHA-256 of everything its
// compile depended on (the patterns, their flags and ids, literal or
// expression compile, the mode, the library's version and the machine's
// platform), and that digest is written inside the file too: a file is used
// only for the recipe it was compiled from, whatever its name, so a changed
// signature list or library never finds a stale one and a file copied over
// another's name is not taken for it.
//
// A serialised database is code the library runs without further checks, so
// the cache trusts only what the user running it (or root) owns: the folder
// is reached through descriptors, its last two components opened without
// following symbolic links and made private when missing; a folder or file
// that another user owns, or that others may write, is neither loaded from
// nor written to (and said so through cache_warnings.h). Files are written
// through the one safe writer (posix_file.h), readable by the user alone;
// eviction removes only files the cache wrote. A file that fails any check
// on load (its tag, its recipe digest, its own checksum, the library's size
// and version checks) is ignored and compiled anew. Nothing here ever fails a
// scan: a folder that cannot be used only means the scan compiles.
#pragma once

#include <hs/hs.h>

#include <string>
#include <string_view>
#include <vector>

#include "scanner/bytefilter/cache_warnings.h"

namespace vestrel {

// What a compile is made of.
struct DatabaseRecipe {
  std::vector<std::string> patterns;  // expressions, or byte literals
  std::vector<unsigned int> flags;    // per pattern
  std::vector<unsigned int> ids;      // per pattern
  bool literals = false;              // hs_compile_lit_multi rather than hs_compile_multi
  unsigned int mode = HS_MODE_BLOCK;
};

// The recipe's hex SHA-256, with the library version and this machine's
// platform; "" when the platform cannot be told.
std::string RecipeDigest(const DatabaseRecipe& recipe);

// Compiles the recipe; null when it does not compile.
hs_database_t* CompileRecipe(const DatabaseRecipe& recipe);

// A cache file's bytes: a tag, the recipe digest (hex), the SHA-256 of the
// serialised database, then the serialised database.
std::string CacheFileBytes(std::string_view recipeDigest, std::string_view serialised);

// The database a cache file holds, or null unless it is one that
// CacheFileBytes wrote for this recipe digest and the library accepts. The
// caller frees it with hs_free_database.
hs_database_t* DatabaseFromCacheFile(std::string_view fileBytes, std::string_view recipeDigest);

class CompiledDatabaseCache {
 public:
  // Databases at most this large (serialised) are stored and loaded.
  static constexpr std::size_t kMaxFileBytes = 256u << 20;
  // At most this many databases are kept; the least recently written go.
  static constexpr std::size_t kMaxFiles = 8;

  // folder: an absolute path ("" or a relative one: no cache at all).
  explicit CompiledDatabaseCache(std::string folder) : folder_(std::move(folder)) {}

  // The stored compile of this digest, or null when there is none that
  // passes every check. The caller frees it with hs_free_database.
  hs_database_t* Load(const std::string& digest) const;
  // Stores a compile under its digest; false when it could not (harmless).
  bool Store(const std::string& digest, const hs_database_t* database) const;
  // The path a digest is stored at.
  std::string PathOf(const std::string& digest) const;

  // Loaded from the cache when there, else compiled and stored; null when
  // it does not compile.
  hs_database_t* LoadOrCompile(const DatabaseRecipe& recipe) const;

 private:
  std::string folder_;
};

}  // namespace vestrel
