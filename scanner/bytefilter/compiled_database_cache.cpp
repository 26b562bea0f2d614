#include "scanner/bytefilter/compiled_database_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "scanner/files/digest.h"
#include "scanner/files/posix_file.h"

namespace vestrel {
namespace {

// A stored database: this tag, the recipe digest it was compiled from (64
// hex digits), the SHA-256 of the serialised bytes, then the bytes as
// hs_serialize_database wrote them.
constexpr std::string_view kFileTag = "vestrel-hs-db-2\n";
// Every version of the tag: eviction removes old files of ours too.
constexpr std::string_view kAnyVersionTag = "vestrel-hs-db-";
constexpr std::size_t kRecipeDigestChars = 64;
constexpr std::size_t kChecksumBytes = 32;
constexpr std::size_t kHeaderBytes = kFileTag.size() + kRecipeDigestChars + kChecksumBytes;
constexpr std::string_view kSuffix = ".hsdb";

// Appends a field with its length, so no two recipes serialise alike.
void AddField(std::string& out, std::string_view field) {
  const std::uint64_t length = field.size();
  out.append(reinterpret_cast<const char*>(&length), sizeof length);
  out.append(field);
}

template <typename T>
std::string_view BytesOf(const T& value) {
  return {reinterpret_cast<const char*>(&value), sizeof value};
}

struct InfoString {
  char* text = nullptr;
  ~InfoString() { std::free(text); }
};

// --- Warnings ---------------------------------------------------------

struct WarningSink {
  std::mutex mutex;
  std::function<void(const std::string&)> sink;
  std::set<std::string> reported;
};

WarningSink& Warnings() {
  static WarningSink warnings;
  return warnings;
}

void Warn(const std::string& warning) {
  WarningSink& warnings = Warnings();
  const std::lock_guard lock(warnings.mutex);
  if (warnings.sink && warnings.reported.insert(warning).second) warnings.sink(warning);
}

std::string NotUsed(const std::string& path, const std::string& why) {
  return "the matcher cache '" + path + "' " + why + ": compiled matchers are neither loaded from it nor kept there";
}

// --- The folder, by descriptor -----------------------------------------

// A digest as the cache names files by it: 64 lower-case hex digits.
bool IsDigest(std::string_view digest) {
  return digest.size() == kRecipeDigestChars && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsStoredName(std::string_view name) {
  return name.size() == kRecipeDigestChars + kSuffix.size() && name.ends_with(kSuffix) &&
         IsDigest(name.substr(0, kRecipeDigestChars));
}

// The cache folder as the path to its grandparent and its last two names.
struct FolderPath {
  std::string base;    // followed as a path, as $HOME or $XDG_CACHE_HOME's own parent may be a link
  std::string parent;  // opened without following a link (".cache")
  std::string leaf;    // opened without following a link ("vestrel")
};

std::optional<FolderPath> SplitFolder(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || folder[0] != '/') return std::nullopt;
  const std::size_t leafSlash = folder.rfind('/');
  if (leafSlash == 0) return std::nullopt;  // no parent to check
  const std::size_t parentSlash = folder.rfind('/', leafSlash - 1);
  FolderPath path{folder.substr(0, std::max<std::size_t>(parentSlash, 1)),
                  folder.substr(parentSlash + 1, leafSlash - parentSlash - 1), folder.substr(leafSlash + 1)};
  for (const std::string& name : {path.parent, path.leaf}) {
    if (name.empty() || name == "." || name == "..") return std::nullopt;
  }
  return path;
}

// Opens one folder below at without following a link; makes it (private)
// when missing and create is set.
FileDescriptor OpenFolderEntry(int at, const std::string& name, const std::string& shownPath, bool create) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  FileDescriptor folder(::openat(at, name.c_str(), kFlags));
  if (!folder.valid() && errno == ENOENT && create) {
    if (::mkdirat(at, name.c_str(), 0700) == 0 || errno == EEXIST) {
      folder = FileDescriptor(::openat(at, name.c_str(), kFlags));
    }
  }
  if (!folder.valid()) {
    // Missing, not a folder or not ours to enter: the scan compiles. A link
    // is worth saying: someone may be steering the cache somewhere else.
    struct stat st {};
    if ((errno == ELOOP || errno == ENOTDIR) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      Warn(NotUsed(shownPath, "is a symbolic link"));
    }
  }
  return folder;
}

bool FolderIsOurs(int fd, const std::string& shownPath) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (!OwnedByUsOrRoot(st.st_uid)) {
    Warn(NotUsed(shownPath, "belongs to another user (uid " + std::to_string(st.st_uid) + ")"));
    return false;
  }
  return true;
}

// The cache folder, when it is one we may trust with code-like data: every
// step the cache walks or makes is ours (or root's) and the folder itself is
// writable by no one else. Invalid otherwise (with a warning when another
// user or a link is the reason).
FileDescriptor OpenCacheFolder(const std::string& folder, bool create) {
  const std::optional<FolderPath> path = SplitFolder(folder);
  if (!path) return FileDescriptor();
  const FileDescriptor base(::open(path->base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base.valid()) return FileDescriptor();
  const std::string parentPath = (path->base == "/" ? "" : path->base) + "/" + path->parent;
  // Nothing is made in a folder another user owns (root run with a user's
  // $HOME would leave them a folder of root's).
  struct stat baseInfo {};
  const bool mayMakeParent = create && ::fstat(base.get(), &baseInfo) == 0 && OwnedByUsOrRoot(baseInfo.st_uid);
  const FileDescriptor parent = OpenFolderEntry(base.get(), path->parent, parentPath, mayMakeParent);
  if (!parent.valid() || !FolderIsOurs(parent.get(), parentPath)) return FileDescriptor();
  FileDescriptor leaf = OpenFolderEntry(parent.get(), path->leaf, folder, create);
  if (!leaf.valid() || !FolderIsOurs(leaf.get(), folder)) return FileDescriptor();
  struct stat st {};
  if (::fstat(leaf.get(), &st) != 0) return FileDescriptor();
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    Warn(NotUsed(folder, "may be written by other users"));
    return FileDescriptor();
  }
  return leaf;
}

hs_database_t* LoadFrom(int folder, const std::string& folderPath, const std::string& digest) {
  const std::string name = digest + std::string(kSuffix);
  const FileDescriptor file(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return nullptr;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const std::string shown = folderPath + "/" + name;
  if (!OwnedByUsOrRoot(st.st_uid)) {
    Warn("the cached matcher '" + shown + "' belongs to another user (uid " + std::to_string(st.st_uid) +
         "): not loaded");
    return nullptr;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    Warn("the cached matcher '" + shown + "' may be written by other users: not loaded");
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size <= kHeaderBytes || size > CompiledDatabaseCache::kMaxFileBytes) return nullptr;
  std::string bytes;
  bytes.reserve(size);
  if (!ReadUpTo(file.get(), bytes, size) || bytes.size() != size) return nullptr;
  return DatabaseFromCacheFile(bytes, digest);
}

// Whether a file in the cache folder is one the cache wrote: its name, ours,
// and our tag at its start.
bool IsOwnFile(int folder, const char* name, struct timespec& written) {
  if (!IsStoredName(name)) return false;
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  const FileDescriptor file(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  std::string start;
  if (!file.valid() || !ReadUpTo(file.get(), start, kAnyVersionTag.size()) || start != kAnyVersionTag) return false;
  written = st.st_mtim;
  return true;
}

void RemoveOldest(int folder) {
  const int listed = ::dup(folder);
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  std::vector<std::pair<struct timespec, std::string>> stored;
  while (const dirent* entry = ::readdir(dir)) {
    struct timespec written {};
    if (IsOwnFile(folder, entry->d_name, written)) stored.emplace_back(written, entry->d_name);
  }
  ::closedir(dir);
  if (stored.size() <= CompiledDatabaseCache::kMaxFiles) return;
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) {
    return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec < b.first.tv_sec : a.first.tv_nsec < b.first.tv_nsec;
  });
  for (std::size_t i = 0; i + CompiledDatabaseCache::kMaxFiles < stored.size(); ++i) {
    ::unlinkat(folder, stored[i].second.c_str(), 0);
  }
}

bool StoreIn(int folder, const std::string& digest, const hs_database_t* database) {
  char* serialised = nullptr;
  std::size_t length = 0;
  if (hs_serialize_database(database, &serialised, &length) != HS_SUCCESS) return false;
  const std::unique_ptr<char, void (*)(void*)> owned(serialised, std::free);
  if (length + kHeaderBytes > CompiledDatabaseCache::kMaxFileBytes) return false;
  const std::string bytes = CacheFileBytes(digest, std::string_view(serialised, length));
  if (bytes.empty()) return false;
  WriteOptions options;
  options.mode = 0600;
  options.exactMode = true;
  if (!WriteFileSafelyAt(folder, digest + std::string(kSuffix), bytes, options).ok()) return false;
  RemoveOldest(folder);
  return true;
}

}  // namespace

void SetCacheWarningSink(std::function<void(const std::string& warning)> sink) {
  WarningSink& warnings = Warnings();
  const std::lock_guard lock(warnings.mutex);
  warnings.sink = std::move(sink);
  warnings.reported.clear();
}

std::string RecipeDigest(const DatabaseRecipe& recipe) {
  hs_platform_info_t platform{};
  if (hs_populate_platform(&platform) != HS_SUCCESS) return {};
  std::string all;
  AddField(all, "vestrel compiled database recipe 1");
  AddField(all, hs_version());
  AddField(all, BytesOf(platform.tune));
  AddField(all, BytesOf(platform.cpu_features));
  AddField(all, recipe.literals ? "literals" : "expressions");
  AddField(all, BytesOf(recipe.mode));
  AddField(all, BytesOf(static_cast<std::uint64_t>(recipe.patterns.size())));
  for (std::size_t i = 0; i < recipe.patterns.size(); ++i) {
    AddField(all, recipe.patterns[i]);
    AddField(all, BytesOf(recipe.flags.at(i)));
    AddField(all, BytesOf(recipe.ids.at(i)));
  }
  const std::string digest = Sha256(all);
  return digest.empty() ? std::string() : LowerHex(digest);
}

hs_database_t* CompileRecipe(const DatabaseRecipe& recipe) {
  const auto count = static_cast<unsigned int>(recipe.patterns.size());
  if (count == 0 || recipe.flags.size() != count || recipe.ids.size() != count) return nullptr;
  std::vector<const char*> expressions;
  std::vector<std::size_t> lengths;
  for (const std::string& pattern : recipe.patterns) {
    expressions.push_back(pattern.c_str());
    lengths.push_back(pattern.size());
  }
  hs_database_t* database = nullptr;
  hs_compile_error_t* error = nullptr;
  const hs_error_t result = recipe.literals
                                ? hs_compile_lit_multi(expressions.data(), recipe.flags.data(), recipe.ids.data(),
                                                       lengths.data(), count, recipe.mode, nullptr, &database, &error)
                                : hs_compile_multi(expressions.data(), recipe.flags.data(), recipe.ids.data(), count,
                                                   recipe.mode, nullptr, &database, &error);
  if (result != HS_SUCCESS) {
    hs_free_compile_error(error);
    return nullptr;
  }
  return database;
}

std::string CacheFileBytes(std::string_view recipeDigest, std::string_view serialised) {
  const std::string checksum = Sha256(serialised);
  if (!IsDigest(recipeDigest) || checksum.size() != kChecksumBytes) return {};
  std::string bytes;
  bytes.reserve(kHeaderBytes + serialised.size());
  bytes.append(kFileTag).append(recipeDigest).append(checksum).append(serialised);
  return bytes;
}

hs_database_t* DatabaseFromCacheFile(std::string_view bytes, std::string_view recipeDigest) {
  if (bytes.size() <= kHeaderBytes || !bytes.starts_with(kFileTag)) return nullptr;
  // The recipe first: a sound file compiled from other patterns is the
  // attack this guards against, not damage.
  if (!IsDigest(recipeDigest) || bytes.substr(kFileTag.size(), kRecipeDigestChars) != recipeDigest) return nullptr;
  const std::string_view checksum = bytes.substr(kFileTag.size() + kRecipeDigestChars, kChecksumBytes);
  const std::string_view serialised = bytes.substr(kHeaderBytes);
  if (Sha256(serialised) != checksum) return nullptr;

  // The library's own checks: the size it would take, and that it was
  // written by this version.
  std::size_t databaseSize = 0;
  if (hs_serialized_database_size(serialised.data(), serialised.size(), &databaseSize) != HS_SUCCESS ||
      databaseSize == 0 || databaseSize > CompiledDatabaseCache::kMaxFileBytes) {
    return nullptr;
  }
  InfoString info;
  if (hs_serialized_database_info(serialised.data(), serialised.size(), &info.text) != HS_SUCCESS ||
      info.text == nullptr) {
    return nullptr;
  }
  const std::string version = hs_version();
  const std::string expected = "Version: " + version.substr(0, version.find(' ')) + " ";
  if (!std::string_view(info.text).starts_with(expected)) return nullptr;
  hs_database_t* database = nullptr;
  if (hs_deserialize_database(serialised.data(), serialised.size(), &database) != HS_SUCCESS) return nullptr;
  return database;
}

std::string CompiledDatabaseCache::PathOf(const std::string& digest) const {
  return folder_ + "/" + digest + std::string(kSuffix);
}

hs_database_t* CompiledDatabaseCache::Load(const std::string& digest) const {
  if (!IsDigest(digest)) return nullptr;
  const FileDescriptor folder = OpenCacheFolder(folder_, false);
  return folder.valid() ? LoadFrom(folder.get(), folder_, digest) : nullptr;
}

bool CompiledDatabaseCache::Store(const std::string& digest, const hs_database_t* database) const {
  if (!IsDigest(digest) || database == nullptr) return false;
  const FileDescriptor folder = OpenCacheFolder(folder_, true);
  return folder.valid() && StoreIn(folder.get(), digest, database);
}

hs_database_t* CompiledDatabaseCache::LoadOrCompile(const DatabaseRecipe& recipe) const {
  const std::string digest = folder_.empty() ? std::string() : RecipeDigest(recipe);
  FileDescriptor folder;
  if (IsDigest(digest)) {
    folder = OpenCacheFolder(folder_, false);
    if (folder.valid()) {
      if (hs_database_t* cached = LoadFrom(folder.get(), folder_, digest)) return cached;
    }
  }
  hs_database_t* compiled = CompileRecipe(recipe);
  if (compiled == nullptr || !IsDigest(digest)) return compiled;
  if (!folder.valid()) folder = OpenCacheFolder(folder_, true);
  if (folder.valid()) StoreIn(folder.get(), digest, compiled);
  return compiled;
}

}  // namespace vestrel
