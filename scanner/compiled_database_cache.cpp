/*
 * Turns a recipe of patterns into a matcher database, taking it from disk when a stored copy
 * passes inspection. LoadOrCompile runs the whole path: the recipe is hashed to a digest, Load
 * looks for a file of that name, and on a miss CompileRecipe builds the database and Store writes
 * it for next time. Load and Store share one file layout and size limit, so they must change
 * together. An empty folder or digest switches storage off and leaves compiling as it was.
 */
#include "scanner/compiled_database_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "scanner/digest.h"
#include "scanner/posix_file.h"

namespace vestrel {
namespace {

// A stored database: this tag, the SHA-256 of the serialised bytes, then
// the bytes as hs_serialize_database wrote them.
constexpr std::string_view kFileTag = "vestrel-hs-db-1\n";
constexpr std::size_t kDigestBytes = 32;
constexpr std::string_view kSuffix = ".hsdb";

// Appends a field with its length, so no two recipes serialise alike.
void AddField(std::string& out, std::string_view field) {
  // The length is a fixed eight bytes, so "ab" then "c" and "a" then "bc" give different bytes.
  const std::uint64_t length = field.size();
  out.append(reinterpret_cast<const char*>(&length), sizeof length);
  out.append(field);
}

// Views the value's own memory, so T must have no padding, and a temporary passed in lasts only
// until the end of the calling statement.
template <typename T>
std::string_view BytesOf(const T& value) {
  return {reinterpret_cast<const char*>(&value), sizeof value};
}

// A folder we may trust with code-like data: ours, and writable by no one
// else (a database is bytecode the library runs without further checks).
bool IsPrivateFolder(const std::string& folder) {
  struct stat st {};
  // Mode 0755 passes and 0775 does not: others may read the folder but not write to it.
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool MakeFolderIfMissing(const std::string& folder) {
  // EEXIST also covers a plain file of that name, so MakeFolder still checks what is there
  // afterwards.
  return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

struct InfoString {
  char* text = nullptr;
  ~InfoString() { std::free(text); }
};

}  // namespace

std::string RecipeDigest(const DatabaseRecipe& recipe) {
  hs_platform_info_t platform{};
  // The empty digest makes both Load and Store refuse, so the recipe is compiled without being
  // kept.
  if (hs_populate_platform(&platform) != HS_SUCCESS) return {};
  std::string all;
  AddField(all, "vestrel compiled database recipe 1");
  AddField(all, hs_version());
  // The compile targets the machine it runs on, so its tuning and CPU features are part of what
  // the result depends on.
  AddField(all, BytesOf(platform.tune));
  AddField(all, BytesOf(platform.cpu_features));
  AddField(all, recipe.literals ? "literals" : "expressions");
  AddField(all, BytesOf(recipe.mode));
  AddField(all, BytesOf(static_cast<std::uint64_t>(recipe.patterns.size())));
  for (std::size_t i = 0; i < recipe.patterns.size(); ++i) {
    AddField(all, recipe.patterns[i]);
    // Flags and ids must be at least as long as patterns; at throws std::out_of_range otherwise.
    AddField(all, BytesOf(recipe.flags.at(i)));
    AddField(all, BytesOf(recipe.ids.at(i)));
  }
  const std::string digest = Sha256(all);
  return digest.empty() ? std::string() : LowerHex(digest);
}

hs_database_t* CompileRecipe(const DatabaseRecipe& recipe) {
  const auto count = static_cast<unsigned int>(recipe.patterns.size());
  // The library reads all the arrays with one count, so a shorter one would be read past its end.
  if (count == 0 || recipe.flags.size() != count || recipe.ids.size() != count) return nullptr;
  std::vector<const char*> expressions;
  std::vector<std::size_t> lengths;
  for (const std::string& pattern : recipe.patterns) {
    expressions.push_back(pattern.c_str());
    lengths.push_back(pattern.size());
  }
  hs_database_t* database = nullptr;
  hs_compile_error_t* error = nullptr;
  // Only the literal compile takes lengths, so a literal may hold zero bytes, while an expression
  // ends at its first one.
  const hs_error_t result =
      recipe.literals ? hs_compile_lit_multi(expressions.data(), recipe.flags.data(), recipe.ids.data(),
                                             lengths.data(), count, recipe.mode, nullptr, &database, &error)
                      : hs_compile_multi(expressions.data(), recipe.flags.data(), recipe.ids.data(), count,
                                         recipe.mode, nullptr, &database, &error);
  if (result != HS_SUCCESS) {
    hs_free_compile_error(error);
    return nullptr;
  }
  return database;
}

std::string UserDatabaseCacheFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is passed over in favour of HOME. With neither absolute, the empty
  // result means no cache.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/vestrel";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/vestrel";
  return {};
}

std::string CompiledDatabaseCache::PathOf(const std::string& digest) const {
  return folder_ + "/" + digest + std::string(kSuffix);
}

hs_database_t* CompiledDatabaseCache::Load(const std::string& digest) const {
  if (folder_.empty() || digest.empty() || !IsPrivateFolder(folder_)) return nullptr;
  // O_NOFOLLOW refuses a symbolic link at this name, and O_NONBLOCK keeps the open from hanging on
  // a FIFO.
  const FileDescriptor file(open(PathOf(digest).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return nullptr;
  struct stat st {};
  // Asked of the open descriptor, so the answers concern the very file read below, even if the
  // name is replaced meanwhile.
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // The tag is 16 bytes and the digest 32, so a file of 48 bytes or fewer has no database in it.
  if (size <= kFileTag.size() + kDigestBytes || size > kMaxFileBytes) return nullptr;
  std::string bytes;
  bytes.reserve(size);
  if (!ReadUpTo(file.get(), bytes, size) || bytes.size() != size) return nullptr;
  const std::string_view view(bytes);
  if (!view.starts_with(kFileTag)) return nullptr;
  const std::string_view stored = view.substr(kFileTag.size(), kDigestBytes);
  const std::string_view serialised = view.substr(kFileTag.size() + kDigestBytes);
  if (Sha256(serialised) != stored) return nullptr;

  // The library's own checks: the size it would take, and that it was
  // written by this version.
  std::size_t databaseSize = 0;
  if (hs_serialized_database_size(serialised.data(), serialised.size(), &databaseSize) != HS_SUCCESS ||
      databaseSize == 0 || databaseSize > kMaxFileBytes) {
    return nullptr;
  }
  InfoString info;
  if (hs_serialized_database_info(serialised.data(), serialised.size(), &info.text) != HS_SUCCESS ||
      info.text == nullptr) {
    return nullptr;
  }
  const std::string version = hs_version();
  // The closing space makes the match exact: a version ending in 1 does not accept one ending in
  // 11.
  const std::string expected = "Version: " + version.substr(0, version.find(' ')) + " ";
  if (!std::string_view(info.text).starts_with(expected)) return nullptr;
  hs_database_t* database = nullptr;
  // The library builds the database in memory of its own, so it outlives the local bytes.
  if (hs_deserialize_database(serialised.data(), serialised.size(), &database) != HS_SUCCESS) return nullptr;
  return database;
}

bool CompiledDatabaseCache::MakeFolder() const {
  if (folder_.empty()) return false;
  // The parent (~/.cache) is made too when missing, private as the XDG
  // rules ask; an existing one is left as it is.
  const std::size_t slash = folder_.rfind('/');
  // Only one missing parent level is made; if the level above it is absent too, storing fails. A
  // folder directly under the root skips this step.
  if (slash != std::string::npos && slash > 0 && !MakeFolderIfMissing(folder_.substr(0, slash))) return false;
  return MakeFolderIfMissing(folder_) && IsPrivateFolder(folder_);
}

bool CompiledDatabaseCache::Store(const std::string& digest, const hs_database_t* database) const {
  if (digest.empty() || database == nullptr || !MakeFolder()) return false;
  char* serialised = nullptr;
  std::size_t length = 0;
  if (hs_serialize_database(database, &serialised, &length) != HS_SUCCESS) return false;
  const std::unique_ptr<char, void (*)(void*)> owned(serialised, std::free);
  // The same limit as in Load, so no file is written that Load would refuse for its size.
  if (length + kFileTag.size() + kDigestBytes > kMaxFileBytes) return false;
  const std::string_view payload(serialised, length);
  const std::string stored = Sha256(payload);
  if (stored.size() != kDigestBytes) return false;

  // The temporary file sits in the same folder so that rename replaces the target in one step: a
  // reader finds the old file or the complete new one. Its name lacks the suffix, so RemoveOldest
  // passes over it.
  std::string temporary = folder_ + "/.tmp-XXXXXX";
  const FileDescriptor file(mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (!file.valid()) return false;
  const bool written = fchmod(file.get(), 0600) == 0 && WriteAll(file.get(), kFileTag) &&
                       WriteAll(file.get(), stored) && WriteAll(file.get(), payload);
  if (!written || rename(temporary.c_str(), PathOf(digest).c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  // Runs after the rename so that the new file is counted towards the limit.
  RemoveOldest();
  return true;
}

void CompiledDatabaseCache::RemoveOldest() const {
  DIR* dir = opendir(folder_.c_str());
  if (dir == nullptr) return;
  std::vector<std::pair<struct timespec, std::string>> stored;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(kSuffix)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      stored.emplace_back(st.st_mtim, std::string(name));
    }
  }
  closedir(dir);
  if (stored.size() <= kMaxFiles) return;
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) {
    return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec < b.first.tv_sec : a.first.tv_nsec < b.first.tv_nsec;
  });
  // The list is sorted oldest first, so with 10 files and a limit of 8, indexes 0 and 1 go. Adding
  // to i, not subtracting from the size, keeps the unsigned arithmetic from wrapping.
  for (std::size_t i = 0; i + kMaxFiles < stored.size(); ++i) unlink((folder_ + "/" + stored[i].second).c_str());
}

hs_database_t* CompiledDatabaseCache::LoadOrCompile(const DatabaseRecipe& recipe) const {
  const std::string digest = folder_.empty() ? std::string() : RecipeDigest(recipe);
  if (hs_database_t* cached = Load(digest)) return cached;
  hs_database_t* compiled = CompileRecipe(recipe);
  // The result of Store is ignored because the compiled database is usable either way.
  if (compiled != nullptr) Store(digest, compiled);
  return compiled;
}

}  // namespace vestrel
