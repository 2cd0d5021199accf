// The kept skin files: what identifies a file, what is kept, and the limits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "halvo/overlay/server.hpp"
#include "overlay_test_env.hpp"

using namespace halvo::overlay;
using halvo::overlay::testing::TempEnv;
namespace fs = std::filesystem;

namespace {

// A Read of the given number of 'x' bytes, whose identity size matches the byte count, read at 10
// s; tests set the time stamps they need.
AssetCache::Read made_read(std::size_t bytes, std::uint64_t inode) {
  AssetCache::Read r;
  r.bytes = std::make_shared<const std::string>(bytes, 'x');
  r.identity.inode = inode;
  r.identity.size = bytes;
  r.read_at_ns = std::int64_t{10} * 1'000'000'000;
  return r;
}

}  // namespace

TEST(AssetCache, IdentifiesRegularFilesOnly) {
  TempEnv env;
  const fs::path dir = env.root() / "skin";
  TempEnv::write(dir / "a.css", "body{}");
  fs::create_symlink(dir / "a.css", dir / "link.css");
  fs::create_directory(dir / "folder");
  // A named pipe: identify and read must both refuse it, and read must not block on it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);

  const auto a = AssetCache::identify(dir / "a.css");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 6u);
  // Following the link gives the target's identity, so both compare equal.
  EXPECT_EQ(AssetCache::identify(dir / "link.css"), a) << "a link is its target";
  for (const char* other : {"folder", "pipe", "missing.css"}) EXPECT_FALSE(AssetCache::identify(dir / other)) << other;

  const auto read = AssetCache::read(dir / "a.css");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read->bytes, "body{}");
  EXPECT_EQ(read->identity, *a);
  EXPECT_FALSE(AssetCache::read(dir / "folder"));
  EXPECT_FALSE(AssetCache::read(dir / "pipe")) << "neither opened for long nor read";
  EXPECT_FALSE(AssetCache::read(dir / "missing.css"));
}

TEST(AssetCache, KeepsSettledReadsAndFindsThemByIdentity) {
  // Two-second settle time: a file changed less than 2 s before its read is not kept.
  AssetCache cache(std::chrono::seconds(2));
  AssetCache::Read settled = made_read(10, 1);
  // Both stamps lie 3 s before the read, past the 2 s settle time, so this read is kept.
  settled.identity.modified_ns = settled.identity.changed_ns = settled.read_at_ns - 3'000'000'000;
  cache.keep("/s/a.css", settled);
  EXPECT_EQ(cache.find("/s/a.css", settled.identity), settled.bytes);
  EXPECT_EQ(cache.find("/s/b.css", settled.identity), nullptr);

  struct Case {
    const char* what;
    void (*change)(AssetCache::Identity&);
  };
  // Each case alters one identity field; any single difference must make find miss.
  const Case others[] = {
      {"another size", [](AssetCache::Identity& i) { i.size += 1; }},
      {"another file", [](AssetCache::Identity& i) { i.inode += 1; }},
      {"another device", [](AssetCache::Identity& i) { i.device += 1; }},
      {"modified", [](AssetCache::Identity& i) { i.modified_ns += 1; }},
      {"changed (a time put back)", [](AssetCache::Identity& i) { i.changed_ns += 1; }},
  };
  for (const auto& c : others) {
    AssetCache::Identity id = settled.identity;
    c.change(id);
    EXPECT_EQ(cache.find("/s/a.css", id), nullptr) << c.what;
  }

  // Changed within the settle time, by either time stamp, or too large: read every time.
  AssetCache::Read recent = made_read(10, 2);
  recent.identity.modified_ns = recent.read_at_ns - 3'000'000'000;
  // Modified 3 s before but changed only 1 s before the read, inside the 2 s settle time, so keep
  // refuses it.
  recent.identity.changed_ns = recent.read_at_ns - 1'000'000'000;
  AssetCache::Read future = made_read(10, 3);
  // Stamps 3 s after the read time are refused too, not treated as settled.
  future.identity.modified_ns = future.identity.changed_ns = future.read_at_ns + 3'000'000'000;
  // One byte over the per-file limit.
  AssetCache::Read large = made_read(AssetCache::MAX_FILE_BYTES + 1, 4);
  for (const auto* r : {&recent, &future, &large}) {
    cache.keep("/s/c.css", *r);
    EXPECT_EQ(cache.find("/s/c.css", r->identity), nullptr) << "inode " << r->identity.inode;
  }
  // The refused keeps under another path leave the kept entry in place.
  EXPECT_EQ(cache.find("/s/a.css", settled.identity), settled.bytes) << "untouched by refusals";

  // A new read of a kept path replaces it.
  AssetCache::Read again = settled;
  again.identity.size = 11;
  again.bytes = std::make_shared<const std::string>(11, 'y');
  cache.keep("/s/a.css", again);
  EXPECT_EQ(cache.find("/s/a.css", again.identity), again.bytes);
  // The old identity no longer matches once the path holds the new read.
  EXPECT_EQ(cache.find("/s/a.css", settled.identity), nullptr);
}

// Fills the cache exactly to one limit, then adds one more read: everything kept before is dropped
// and only the newest stays.
TEST(AssetCache, StartsAgainEmptyPastItsLimits) {
  struct Case {
    const char* what;
    std::size_t file_bytes;
    std::size_t files_that_fit;
  };
  const Case cases[] = {
      {"bytes", AssetCache::MAX_FILE_BYTES, AssetCache::MAX_TOTAL_BYTES / AssetCache::MAX_FILE_BYTES},
      {"files", 1, AssetCache::MAX_FILES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With zero settle time, the reads from made_read, whose time stamps are not set here, count
    // as settled.
    AssetCache cache(std::chrono::seconds(0));
    std::vector<AssetCache::Read> reads;
    // Builds one read more than fits, each with its own inode i.
    for (std::size_t i = 0; i <= c.files_that_fit; ++i) reads.push_back(made_read(c.file_bytes, i));
    for (std::size_t i = 0; i < c.files_that_fit; ++i) cache.keep("/f" + std::to_string(i), reads[i]);
    EXPECT_NE(cache.find("/f0", reads[0].identity), nullptr);
    EXPECT_NE(cache.find("/f" + std::to_string(c.files_that_fit - 1), reads[c.files_that_fit - 1].identity), nullptr);
    const std::string last = "/f" + std::to_string(c.files_that_fit);
    cache.keep(last, reads.back());
    EXPECT_EQ(cache.find("/f0", reads[0].identity), nullptr);
    EXPECT_NE(cache.find(last, reads.back().identity), nullptr) << "the newest is kept";
  }
}
