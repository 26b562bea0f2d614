#include "scanner/bytefilter/compiled_database_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/file_bytes.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

struct DatabaseDeleter {
  void operator()(hs_database_t* database) const { hs_free_database(database); }
};
using Database = std::unique_ptr<hs_database_t, DatabaseDeleter>;

DatabaseRecipe Literals(std::vector<std::string> patterns) {
  DatabaseRecipe recipe;
  recipe.literals = true;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    recipe.flags.push_back(HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH);
    recipe.ids.push_back(static_cast<unsigned int>(i));
  }
  recipe.patterns = std::move(patterns);
  return recipe;
}

// The ids of the patterns found in text, as a bit set.
unsigned FoundIn(const hs_database_t* database, std::string_view text) {
  hs_scratch_t* scratch = nullptr;
  EXPECT_EQ(hs_alloc_scratch(database, &scratch), HS_SUCCESS);
  unsigned found = 0;
  const auto onMatch = [](unsigned int id, unsigned long long, unsigned long long, unsigned int, void* context) {
    *static_cast<unsigned*>(context) |= 1u << id;
    return 0;
  };
  EXPECT_EQ(hs_scan(database, text.data(), static_cast<unsigned int>(text.size()), 0, scratch, onMatch, &found),
            HS_SUCCESS);
  hs_free_scratch(scratch);
  return found;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

const DatabaseRecipe kRecipe = Literals({"eval(", "passthru", "\xB0\xA1"});

TEST(CompiledDatabaseCache, StoredDatabaseLoadsAndMatchesAsCompiled) {
  const test_support::TemporaryTree tree("dbcache");
  const std::string folder = (tree / "cache/vestrel").string();  // neither folder exists yet
  const CompiledDatabaseCache cache(folder);
  const std::string digest = RecipeDigest(kRecipe);
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(cache.Load(digest), nullptr);

  const Database compiled(cache.LoadOrCompile(kRecipe));
  ASSERT_NE(compiled, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(cache.PathOf(digest).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  const Database loaded(cache.Load(digest));
  ASSERT_NE(loaded, nullptr);
  for (const std::string_view text : {"x = EVAL($y)", "PassThru eval(", "none here", "\xB0\xA1 passthru"}) {
    EXPECT_EQ(FoundIn(loaded.get(), text), FoundIn(compiled.get(), text)) << text;
  }
  EXPECT_EQ(FoundIn(loaded.get(), "PassThru eval("), 3u);
}

TEST(CompiledDatabaseCache, DigestCoversEveryIngredient) {
  const std::string base = RecipeDigest(kRecipe);
  DatabaseRecipe changed = kRecipe;
  changed.patterns[1] = "passthrU";
  EXPECT_NE(RecipeDigest(changed), base);
  changed = kRecipe;
  changed.flags[0] = HS_FLAG_CASELESS;
  EXPECT_NE(RecipeDigest(changed), base);
  changed = kRecipe;
  changed.ids[2] = 7;
  EXPECT_NE(RecipeDigest(changed), base);
  changed = kRecipe;
  changed.literals = false;
  EXPECT_NE(RecipeDigest(changed), base);
  // Pattern boundaries count: "ab","c" is not "a","bc".
  EXPECT_NE(RecipeDigest(Literals({"ab", "c"})), RecipeDigest(Literals({"a", "bc"})));
  EXPECT_EQ(RecipeDigest(kRecipe), base);
}

// A stored file that was damaged or replaced is never loaded; the next
// LoadOrCompile compiles and stores a good one again.
TEST(CompiledDatabaseCache, DamagedFilesAreIgnoredAndRebuilt) {
  const struct {
    const char* name;
    std::string (*damage)(std::string);
  } cases[] = {
      {"empty", [](std::string) { return std::string(); }},
      {"truncated", [](std::string s) { return s.substr(0, s.size() / 2); }},
      {"tag only", [](std::string s) { return s.substr(0, 16); }},
      {"payload byte flipped",
       [](std::string s) {
         s[s.size() - 10] ^= 0x40;
         return s;
       }},
      {"digest byte flipped",
       [](std::string s) {
         s[20] ^= 1;
         return s;
       }},
      {"other tag",
       [](std::string s) {
         s[0] = 'X';
         return s;
       }},
      {"extra byte", [](std::string s) { return s + '\0'; }},
  };
  const test_support::TemporaryTree tree("dbcache");
  const CompiledDatabaseCache cache((tree / "vestrel").string());
  const std::string digest = RecipeDigest(kRecipe);
  hs_free_database(cache.LoadOrCompile(kRecipe));
  const std::string good = test_support::ReadFileBytes(cache.PathOf(digest));
  ASSERT_FALSE(good.empty());
  for (const auto& c : cases) {
    WriteFile(cache.PathOf(digest), c.damage(good));
    EXPECT_EQ(cache.Load(digest), nullptr) << c.name;
    const Database rebuilt(cache.LoadOrCompile(kRecipe));
    ASSERT_NE(rebuilt, nullptr) << c.name;
    EXPECT_EQ(FoundIn(rebuilt.get(), "eval("), 1u) << c.name;
    EXPECT_NE(Database(cache.Load(digest)), nullptr) << c.name;
  }
}

// A serialised database is code the library runs: one that others could
// have written, or that is not a plain file, is not loaded.
TEST(CompiledDatabaseCache, FilesOthersCouldWriteAreNotLoaded) {
  const test_support::TemporaryTree tree("dbcache");
  const std::string folder = (tree / "vestrel").string();
  const CompiledDatabaseCache cache(folder);
  const std::string digest = RecipeDigest(kRecipe);
  hs_free_database(cache.LoadOrCompile(kRecipe));
  ASSERT_NE(Database(cache.Load(digest)), nullptr);

  ASSERT_EQ(chmod(cache.PathOf(digest).c_str(), 0622), 0);
  EXPECT_EQ(cache.Load(digest), nullptr);
  ASSERT_EQ(chmod(cache.PathOf(digest).c_str(), 0600), 0);

  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(cache.Load(digest), nullptr);
  // Nor is anything stored there.
  EXPECT_NE(Database(cache.LoadOrCompile(Literals({"other"}))), nullptr);
  EXPECT_FALSE(fs::exists(cache.PathOf(RecipeDigest(Literals({"other"})))));
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);

  const std::string real = cache.PathOf(digest) + ".real";
  fs::rename(cache.PathOf(digest), real);
  fs::create_symlink(real, cache.PathOf(digest));
  EXPECT_EQ(cache.Load(digest), nullptr);
}

TEST(CompiledDatabaseCache, UnwritableFolderOnlyMeansCompiling) {
  const test_support::TemporaryTree tree("dbcache");
  const std::string file = tree.Write("a-file", "x");
  for (const std::string& folder : {file + "/vestrel", std::string()}) {
    const CompiledDatabaseCache cache(folder);
    const Database database(cache.LoadOrCompile(kRecipe));
    ASSERT_NE(database, nullptr) << folder;
    EXPECT_EQ(FoundIn(database.get(), "eval("), 1u);
  }
  // A recipe that does not compile gives no database, cached or not.
  DatabaseRecipe bad = Literals({"x"});
  bad.flags[0] = HS_FLAG_DOTALL | HS_FLAG_UTF8 | 0x80000000u;
  EXPECT_EQ(CompiledDatabaseCache((tree / "vestrel").string()).LoadOrCompile(bad), nullptr);
}

TEST(CompiledDatabaseCache, KeepsOnlyTheNewestFiles) {
  const test_support::TemporaryTree tree("dbcache");
  const std::string folder = (tree / "vestrel").string();
  const CompiledDatabaseCache cache(folder);
  const std::size_t stored = CompiledDatabaseCache::kMaxFiles + 3;
  for (std::size_t i = 0; i < stored; ++i) {
    hs_free_database(cache.LoadOrCompile(Literals({"key" + std::to_string(i)})));
  }
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator())),
            CompiledDatabaseCache::kMaxFiles);
  EXPECT_TRUE(fs::exists(cache.PathOf(RecipeDigest(Literals({"key" + std::to_string(stored - 1)})))));
}

// A sound file compiled from other patterns, copied over a digest's name
// (by anyone who can write the cache), would blind every later scan: a file
// serves only the recipe written inside it.
TEST(CompiledDatabaseCache, AFileServesOnlyTheRecipeItWasCompiledFrom) {
  const test_support::TemporaryTree tree("dbcache");
  const CompiledDatabaseCache cache((tree / "vestrel").string());
  const DatabaseRecipe other = Literals({"nothing_of_interest"});
  hs_free_database(cache.LoadOrCompile(kRecipe));
  hs_free_database(cache.LoadOrCompile(other));
  const std::string digest = RecipeDigest(kRecipe);
  fs::copy_file(cache.PathOf(RecipeDigest(other)), cache.PathOf(digest), fs::copy_options::overwrite_existing);

  EXPECT_EQ(cache.Load(digest), nullptr);
  const Database rebuilt(cache.LoadOrCompile(kRecipe));
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(FoundIn(rebuilt.get(), "PassThru eval("), 3u);
  EXPECT_NE(Database(cache.Load(digest)), nullptr) << "a good file is stored again";
}

// Collects the cache's warnings while it lives.
class WarningsSeen {
 public:
  WarningsSeen() {
    SetCacheWarningSink([this](const std::string& warning) { all_ += warning + "\n"; });
  }
  ~WarningsSeen() { SetCacheWarningSink({}); }
  const std::string& all() const { return all_; }

 private:
  std::string all_;
};

std::size_t EntriesIn(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A cache folder, or its parent, that is a symbolic link may lead anywhere
// (a root run with a user's $HOME or $XDG_CACHE_HOME follows the user's
// link): it is neither read, written nor pruned, and the scan compiles.
TEST(CompiledDatabaseCache, LinksOnTheWayToTheFolderAreNotFollowed) {
  const struct {
    const char* name;
    const char* linked;  // the component made a link to the target
    const char* folder;  // the cache folder below the tree
  } cases[] = {
      {"the folder is a link", "home/.cache/vestrel", "home/.cache/vestrel"},
      {"its parent is a link", "home/.cache", "home/.cache/vestrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TemporaryTree tree("dbcache");
    // The target: a private folder of ours, holding files named like the
    // cache's that are not its own to delete.
    const fs::path target = tree / "elsewhere";
    const fs::path files = std::string(c.linked) == c.folder ? target : target / "vestrel";
    fs::create_directories(files);
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(files, fs::perms::owner_all, fs::perm_options::replace);
    for (int i = 0; i < 10; ++i) {
      tree.Write(fs::relative(files, tree.root()).string() + "/" + std::to_string(i) + ".hsdb", "keep");
    }
    fs::create_directories((tree / c.linked).parent_path());
    fs::create_directory_symlink(target, tree / c.linked);

    const WarningsSeen warnings;
    const CompiledDatabaseCache cache((tree / c.folder).string());
    const Database database(cache.LoadOrCompile(kRecipe));
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(FoundIn(database.get(), "eval("), 1u);
    EXPECT_EQ(EntriesIn(files), 10u) << "nothing written or removed there";
    EXPECT_NE(warnings.all().find("symbolic link"), std::string::npos) << warnings.all();
  }
}

// Root, run with another user's $HOME, must not trust (or make files in)
// that user's folders; nor may any user trust a file another put in theirs.
TEST(CompiledDatabaseCache, WhatAnotherUserOwnsIsIgnoredWithAWarning) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  constexpr uid_t kNobody = 65534;
  const struct {
    const char* name;
    const char* givenAway;  // below the tree
  } cases[] = {
      {"the parent folder", "home/.cache"},
      {"the cache folder", "home/.cache/vestrel"},
      {"the stored file", "stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TemporaryTree tree("dbcache");
    fs::create_directory(tree / "home");
    const CompiledDatabaseCache cache((tree / "home/.cache/vestrel").string());
    const std::string digest = RecipeDigest(kRecipe);
    hs_free_database(cache.LoadOrCompile(kRecipe));
    const bool stored = std::string(c.givenAway) == "stored";
    const fs::path givenAway = stored ? fs::path(cache.PathOf(digest)) : tree / c.givenAway;
    ASSERT_EQ(chown(givenAway.c_str(), kNobody, kNobody), 0);

    const WarningsSeen warnings;
    EXPECT_EQ(cache.Load(digest), nullptr);
    EXPECT_NE(warnings.all().find("belongs to another user (uid 65534)"), std::string::npos) << warnings.all();
    EXPECT_NE(warnings.all().find(givenAway.string()), std::string::npos) << warnings.all();
    const Database compiled(cache.LoadOrCompile(Literals({"other"})));
    ASSERT_NE(compiled, nullptr);
    if (!stored) {
      EXPECT_FALSE(fs::exists(cache.PathOf(RecipeDigest(Literals({"other"}))))) << "nothing stored there";
    }
  }
  // Nor is a missing cache folder made in a folder another user owns.
  const test_support::TemporaryTree tree("dbcache");
  fs::create_directory(tree / "home");
  ASSERT_EQ(chown((tree / "home").c_str(), kNobody, kNobody), 0);
  hs_free_database(CompiledDatabaseCache((tree / "home/.cache/vestrel").string()).LoadOrCompile(kRecipe));
  EXPECT_FALSE(fs::exists(tree / "home/.cache"));
}

// Eviction keeps the newest files of the cache's own and never touches
// what it did not write: other names, other owners, files without its tag.
TEST(CompiledDatabaseCache, EvictionRemovesOnlyFilesTheCacheWrote) {
  const test_support::TemporaryTree tree("dbcache");
  const fs::path folder = tree / "vestrel";
  const CompiledDatabaseCache cache(folder.string());
  hs_free_database(cache.LoadOrCompile(Literals({"first"})));  // makes the folder
  const std::string digestLike(64, 'a');
  const std::vector<std::string> foreign = {"notes.hsdb", digestLike + ".hsdb.bak", digestLike + ".hsdb"};
  for (const std::string& name : foreign) tree.Write("vestrel/" + name, "not a cache file, but old");
  for (const std::string& name : foreign) {
    fs::last_write_time(folder / name, fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  for (std::size_t i = 0; i < CompiledDatabaseCache::kMaxFiles + 2; ++i) {
    hs_free_database(cache.LoadOrCompile(Literals({"key" + std::to_string(i)})));
  }
  for (const std::string& name : foreign) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_EQ(EntriesIn(folder), CompiledDatabaseCache::kMaxFiles + foreign.size());
  EXPECT_FALSE(fs::exists(cache.PathOf(RecipeDigest(Literals({"first"}))))) << "the oldest of ours goes";
}

}  // namespace
}  // namespace vestrel
