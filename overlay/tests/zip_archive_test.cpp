// The zip container reader: methods, Zip64, data descriptors, names, encryption, damage, limits,
// and archives written by the real tools (Info-ZIP zip, 7z).
#include "halvo/rt/testing.hpp"
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "halvo/overlay/zip/archive.hpp"
#include "halvo/overlay/zip/error.hpp"
#include "zip_fixture.hpp"

namespace halvo::overlay::zip {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveSpec;
using testing::Bytes;
using testing::bytes_of;
using testing::EntrySpec;

// With no limits passed, a default-constructed Limits applies, so only the tests that set a field
// exercise a bound.
Archive open_bytes(const Bytes& zip, Limits limits = {}) {
  return Archive::open(std::make_shared<MemorySource>(zip), limits);
}

// Reads the entry to its end in chunk-sized reads and stops at the first read that returns 0;
// tests call it with 65536 and with 7, so a decoder must give the same bytes however its output is
// split.
Bytes read_entry(const Archive& a, std::size_t i, std::size_t chunk = 65536) {
  EntryReader r = a.open_entry(i);
  Bytes out, buf(chunk);
  while (const std::size_t n = r.read(buf)) out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// Turns the outcome of f into a string that tests compare exactly: a LimitError gets the "limit: "
// prefix, any other Error gives its bare message, and a clean return gives "no error"; exceptions
// of other types escape and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const LimitError& e) {
    return std::string("limit: ") + e.what();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

using halvo::rt::TempDir;

// Each writer method gets three entries (empty, compressible text, random bytes), and each entry
// is read twice, in 64 KiB and in 7-byte reads.
TEST(ZipArchive, EveryMethodRoundTripsInAnyReadSize) {
  const std::pair<const char*, Bytes> payloads[] = {
      {"empty", {}}, {"text", testing::sample_text(200 * 1024)}, {"random", testing::random_bytes(70 * 1024)}};
  for (const auto& m : testing::WRITER_METHODS) {
    ArchiveSpec spec;
    for (const auto& [label, data] : payloads) {
      EntrySpec e{.name = label, .data = data, .method = m.method};
      e.lzma_end_marker = m.lzma_end_marker;
      spec.entries.push_back(e);
    }
    const Archive a = open_bytes(testing::write_zip(spec));
    // Entries are pushed in payload order, so archive index i matches payloads[i].
    ASSERT_EQ(a.size(), std::size(payloads));
    for (std::size_t i = 0; i < a.size(); ++i) {
      SCOPED_TRACE(std::string(m.label) + " / " + payloads[i].first);
      EXPECT_EQ(a.entry(i).method, m.method);
      EXPECT_EQ(read_entry(a, i), payloads[i].second);
      EXPECT_EQ(read_entry(a, i, 7), payloads[i].second);
    }
  }
}

// The entries use method 93 with the payload given directly, so the stored bytes are exactly the
// concatenated frames while data is what they must decode to.
TEST(ZipArchive, ZstandardEntriesOfSeveralFrames) {
  const Bytes a = testing::sample_text(30000), b = testing::random_bytes(9000);
  const Bytes za = testing::zstd_compress(a), zb = testing::zstd_compress(b);
  // Builds a skippable frame: a 4-byte magic, a 4-byte length n, then n filler bytes; the cases
  // use the lowest, the highest and a middle magic of the Zstandard skippable range, with lengths
  // 16, 0 and 100.
  const auto skippable = [](std::uint32_t magic, std::size_t n) {
    Bytes f;
    testing::put32(f, magic);
    testing::put32(f, static_cast<std::uint32_t>(n));
    f.insert(f.end(), n, 0x5a);
    return f;
  };
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes both = cat({a, b});
  struct Case {
    const char* label;
    Bytes payload;
    Bytes data;
  };
  // Skippable content is dropped, so the second case decodes to a alone.
  const Case cases[] = {
      {"two frames", cat({za, zb}), both},
      {"a skippable frame first", cat({skippable(0x184D2A50, 16), za}), a},
      {"skippable frames between and after", cat({za, skippable(0x184D2A5F, 0), zb, skippable(0x184D2A53, 100)}), both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Archive arc = open_bytes(testing::write_zip({.entries = {{.name = "x", .data = c.data, .method = 93, .payload = c.payload}}}));
    EXPECT_EQ(read_entry(arc, 0), c.data);
    EXPECT_EQ(read_entry(arc, 0, 7), c.data);
  }
  // A second frame cut short is still damage.
  const Bytes cut = cat({za, Bytes(zb.begin(), zb.begin() + static_cast<std::ptrdiff_t>(zb.size() / 2))});
  const Archive arc = open_bytes(testing::write_zip({.entries = {{.name = "x", .data = both, .method = 93, .payload = cut}}}));
  // Any Error passes; the message is not fixed.
  EXPECT_NE(error_of([&] { read_entry(arc, 0); }), "no error");
}

// The same 50000 bytes must come out whichever place holds the sizes; the comment contains the
// end-record signature "PK\x05\x06", so a backwards search meets a false match, and the 1000-byte
// prefix shifts every offset.
TEST(ZipArchive, ContainerVariants) {
  const Bytes data = testing::sample_text(50000);
  struct Case {
    const char* label;
    ArchiveSpec spec;
  };
  const Case cases[] = {
      {"data descriptor", {.entries = {{.name = "a", .data = data, .data_descriptor = true}}}},
      {"stored with data descriptor", {.entries = {{.name = "a", .data = data, .method = 0, .data_descriptor = true}}}},
      {"Zip64 extra fields", {.entries = {{.name = "a", .data = data, .zip64 = true}}}},
      {"Zip64 with data descriptor", {.entries = {{.name = "a", .data = data, .data_descriptor = true, .zip64 = true}}}},
      {"Zip64 end records", {.entries = {{.name = "a", .data = data}}, .zip64_end = true}},
      {"archive comment", {.entries = {{.name = "a", .data = data}}, .comment = "PK\x05\x06 looks like a record"}},
      {"bytes before the first entry", {.entries = {{.name = "a", .data = data}}, .prefix = Bytes(1000, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Archive a = open_bytes(testing::write_zip(c.spec));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a.entry(0).uncompressed_size, data.size());
    EXPECT_EQ(read_entry(a, 0), data);
  }
}

TEST(ZipArchive, DecodesNames) {
  // Builds extra field 0x7075: version 1, the CRC-32 of the stored name, then the UTF-8 name; for
  // "caf\xc3\xa9.txt" the body is 1 + 4 + 9 = 14 bytes, and right_crc false flips the CRC's low
  // bit so the field no longer matches.
  auto unicode_path = [](std::string_view stored, std::string_view utf8, bool right_crc) {
    Bytes body = {1};
    testing::put32(body, testing::crc_of(bytes_of(stored)) ^ (right_crc ? 0 : 1));
    body.insert(body.end(), utf8.begin(), utf8.end());
    Bytes x;
    testing::put16(x, 0x7075);
    testing::put16(x, static_cast<std::uint32_t>(body.size()));
    x.insert(x.end(), body.begin(), body.end());
    return x;
  };
  struct Case {
    std::string stored;
    std::uint16_t flags;
    Bytes extra;
    std::string name;
    bool decoded;
  };
  // raw_name keeps the stored bytes in every row; name_decoded is false only for the row whose
  // bytes are not valid UTF-8 even though bit 11 is set.
  const Case cases[] = {
      {"plain.txt", 0, {}, "plain.txt", true},
      {"caf\x82.txt", 0, {}, "caf\xc3\xa9.txt", true},                // CP437 without bit 11
      {"\xb0\xdb\xff", 0, {}, "\xe2\x96\x91\xe2\x96\x88\xc2\xa0", true},  // box drawing, block, no-break space
      {"caf\xc3\xa9.txt", 0x800, {}, "caf\xc3\xa9.txt", true},          // UTF-8 by bit 11
      {"caf\xc3\xa9.txt", 0, {}, "caf\xe2\x94\x9c\xe2\x8c\x90.txt", true},  // the same bytes without bit 11
      {"cafe.txt", 0, unicode_path("cafe.txt", "caf\xc3\xa9.txt", true), "caf\xc3\xa9.txt", true},
      {"cafe.txt", 0, unicode_path("cafe.txt", "caf\xc3\xa9.txt", false), "cafe.txt", true},  // stale field
      {"bad\xff.txt", 0x800, {}, "bad\xef\xbf\xbd.txt", false},
  };
  ArchiveSpec spec;
  // Every entry is stored and empty, so only name, flags and extra field differ.
  for (const auto& c : cases) spec.entries.push_back({.name = c.stored, .data = {}, .method = 0, .flags = c.flags, .extra = c.extra});
  const Archive a = open_bytes(testing::write_zip(spec));
  ASSERT_EQ(a.size(), std::size(cases));
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a.entry(i).name, cases[i].name) << i;
    EXPECT_EQ(a.entry(i).raw_name, cases[i].stored) << i;
    EXPECT_EQ(a.entry(i).name_decoded, cases[i].decoded) << i;
  }
}

TEST(ZipArchive, FoldersLinksAndLookup) {
  ArchiveSpec spec;
  // A trailing '/' or '\' makes a directory.
  spec.entries = {
      {.name = "dir/", .data = {}, .method = 0},
      {.name = "win\\", .data = {}, .method = 0},
      {.name = "link", .data = bytes_of("target"), .method = 0, .external_attributes = 0120777u << 16},
      {.name = "dup", .data = bytes_of("first")},
      {.name = "dup", .data = bytes_of("second")},
  };
  // A high byte of 3 marks the entry as made on Unix, which is what lets the mode above be read.
  spec.entries[2].version_made_by = 0x031e;
  const Archive a = open_bytes(testing::write_zip(spec));
  EXPECT_TRUE(a.entry(0).is_dir());
  EXPECT_TRUE(a.entry(1).is_dir());
  EXPECT_FALSE(a.entry(2).is_dir());
  EXPECT_TRUE(a.entry(2).is_symlink());
  EXPECT_FALSE(a.entry(3).is_symlink());
  // With a duplicate name, find gives the later entry; lookup is case-sensitive and "dir" does not
  // match "dir/".
  ASSERT_TRUE(a.find("dup"));
  EXPECT_EQ(*a.find("dup"), 4u);  // the one an extraction leaves in place
  EXPECT_EQ(a.find("DUP"), std::nullopt);
  EXPECT_EQ(a.find("dir"), std::nullopt);
}

TEST(ZipArchive, EncryptedAndUnsupportedEntriesAreListedButNotOpened) {
  Bytes aes_extra;
  // AES extra field with 7 data bytes: vendor version 2, vendor ID "AE", strength byte 3 and the
  // real method 8 as two little-endian bytes.
  testing::put16(aes_extra, 0x9901);
  testing::put16(aes_extra, 7);
  aes_extra.insert(aes_extra.end(), {2, 0, 'A', 'E', 3, 8, 0});
  struct Case {
    EntrySpec entry;
    const char* error;
  };
  // Flag bit 0 marks encryption and 0x41 adds bit 6 for strong encryption; the payloads are zero
  // filler, since open_entry must refuse before reading them.
  const Case cases[] = {
      {{.name = "zipcrypto", .data = {}, .method = 0, .flags = 1, .payload = Bytes(12, 0)}, "entry 'zipcrypto' is encrypted"},
      {{.name = "aes", .data = {}, .method = 99, .flags = 1, .extra = aes_extra, .payload = Bytes(20, 0)},
       "entry 'aes' is encrypted (AES)"},
      {{.name = "strong", .data = {}, .method = 8, .flags = 0x41, .payload = Bytes(20, 0)},
       "entry 'strong' is encrypted (strong encryption)"},
      {{.name = "ppmd", .data = {}, .method = 98, .payload = Bytes(20, 0)},
       "entry 'ppmd' uses the unsupported compression method PPMd"},
  };
  ArchiveSpec spec;
  for (const auto& c : cases) spec.entries.push_back(c.entry);
  spec.entries.push_back({.name = "plain", .data = bytes_of("still readable")});
  const Archive a = open_bytes(testing::write_zip(spec));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(error_of([&] { a.open_entry(i); }), cases[i].error);
  // A refused entry does not spoil the others: the plain entry after them still reads.
  EXPECT_EQ(testing::text_of(read_entry(a, std::size(cases))), "still readable");
}

TEST(ZipArchive, DamageIsReported) {
  const Bytes data = testing::sample_text(20000);
  const Bytes good = testing::write_zip({.entries = {{.name = "a", .data = data}}});
  struct Case {
    const char* label;
    Bytes zip;
    const char* error;  // empty: any Error
  };
  const Bytes deflated = testing::raw_deflate(data);
  Bytes flipped_data = good;
  // With a 30-byte fixed local header and the one-byte name, compressed data starts at offset 31,
  // so byte 40 is its tenth byte.
  flipped_data[40] ^= 0xff;  // inside the Deflate data
  Bytes bad_local = good;
  bad_local[0] = 'X';
  Bytes count_too_big = good;
  // The end record is 22 bytes with no comment, so size - 14 is its offset 8 (entries on this
  // disk) and size - 12 its offset 10 (total entries); claiming 200 entries when one exists runs
  // past the directory.
  count_too_big[count_too_big.size() - 14] = 200;  // entries on this disk, in the end record
  count_too_big[count_too_big.size() - 12] = 200;  // entries in all
  const Case cases[] = {
      {"wrong CRC", testing::write_zip({.entries = {{.name = "a", .data = data, .crc = 1234}}}),
       "entry 'a' is damaged: CRC-32 mismatch"},
      {"more data than declared", testing::write_zip({.entries = {{.name = "a", .data = data, .declared_size = 100}}}),
       "entry 'a' is damaged: more data than its header gives"},
      {"less data than declared", testing::write_zip({.entries = {{.name = "a", .data = data, .declared_size = 30000}}}),
       "entry 'a' is damaged: 20000 bytes instead of 30000"},
      {"compressed data cut short",
       testing::write_zip({.entries = {{.name = "a", .data = data, .payload = Bytes(deflated.begin(), deflated.begin() + 100)}}}),
       ""},
      {"flipped compressed bytes", flipped_data, ""},
      {"bad local header", bad_local, "damaged archive: bad local header of 'a'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string err = error_of([&] { read_entry(open_bytes(c.zip), 0); });
    // An empty expected text accepts any Error.
    if (*c.error) {
      EXPECT_EQ(err, c.error);
    } else {
      EXPECT_NE(err, "no error");
    }
    // Damage must never be reported as a limit.
    EXPECT_EQ(err.find("limit"), std::string::npos);
  }
  EXPECT_EQ(error_of([&] { open_bytes(count_too_big); }), "damaged archive: the central directory is too short");
}

TEST(ZipArchive, RefusesWhatIsNoArchive) {
  const Bytes good = testing::write_zip({.entries = {{.name = "a", .data = bytes_of("x")}}});
  // Each case must throw some Error, but only the "hello" text is checked exactly; dropping the
  // first 40 bytes moves every recorded offset away from its record.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty file", {}},
      {"text", bytes_of("{\"name\":\"not a zip\"}\n")},
      {"end record cut off", Bytes(good.begin(), good.end() - 5)},
      {"central directory cut off", Bytes(good.begin() + 40, good.end())},
  };
  for (const auto& [label, bytes] : cases) {
    const std::string err = error_of([&] { open_bytes(bytes); });
    EXPECT_NE(err, "no error") << label;
  }
  EXPECT_EQ(error_of([&] { open_bytes(bytes_of("hello")); }), "not a zip archive (no end of central directory record)");
}

TEST(ZipArchive, LimitsCountEntriesAndDecompressedBytes) {
  ArchiveSpec three;
  for (const char* n : {"a", "b", "c"}) three.entries.push_back({.name = n, .data = bytes_of(n)});
  // The limit is inclusive: 3 entries fail with a limit of 2 and open with a limit of 3.
  EXPECT_EQ(error_of([&] { open_bytes(testing::write_zip(three), {.max_entries = 2}); }),
            "limit: the archive holds 3 entries, more than the limit of 2");
  EXPECT_EQ(open_bytes(testing::write_zip(three), {.max_entries = 3}).size(), 3u);

  // Counted on what the data really inflates to: a header that tells the truth is stopped at
  // the limit, one that understates the size at its own size.
  const Bytes zeros(3 << 20, 0);
  for (std::uint16_t method : {8, 12, 93}) {
    const Bytes honest = testing::write_zip({.entries = {{.name = "bomb", .data = zeros, .method = method}}});
    EXPECT_LT(honest.size(), 40000u);
    EXPECT_EQ(error_of([&] { read_entry(open_bytes(honest, {.max_entry_size = 1 << 20}), 0); }),
              "limit: entry 'bomb' grows past the 1 MiB limit for one entry")
        << method;
    const Bytes understated =
        testing::write_zip({.entries = {{.name = "bomb", .data = zeros, .method = method, .declared_size = 10}}});
    // Declaring 10 bytes makes the entry fail as damage once it passes 10 bytes, long before the 1
    // MiB limit.
    EXPECT_EQ(error_of([&] { read_entry(open_bytes(understated, {.max_entry_size = 1 << 20}), 0); }),
              "entry 'bomb' is damaged: more data than its header gives")
        << method;
  }
}

TEST(ZipArchive, ReadsFilesFromDisk) {
  TempDir dir;
  const Bytes data = testing::sample_text(100000);
  testing::write_file(dir.path() / "a.zip", testing::write_zip({.entries = {{.name = "x", .data = data}}}));
  std::error_code ec;
  // On failure open returns null and sets ec: a missing path gives no_such_file_or_directory and a
  // directory gives is_a_directory.
  auto src = FileSource::open(dir.path() / "a.zip", ec);
  ASSERT_TRUE(src) << ec.message();
  EXPECT_EQ(read_entry(Archive::open(src), 0), data);

  EXPECT_EQ(FileSource::open(dir.path() / "missing.zip", ec), nullptr);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(FileSource::open(dir.path(), ec), nullptr);
  EXPECT_EQ(ec, std::errc::is_a_directory);
}

// Archives made by the Debian tools, read back entry by entry.
TEST(ZipArchive, ReadsWhatTheToolsWrite) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  const Bytes text = testing::sample_text(150000, 5), random = testing::random_bytes(40000, 6);
  testing::write_file(src / "page.html", text);
  testing::write_file(src / "img" / "noise.bin", random);
  struct Tool {
    const char* label;
    std::string command;
    std::uint16_t method;  // of page.html
  };
  // Paths are single-quoted for the shell, and each command runs from inside src, so entries are
  // named relative to it, such as "img/noise.bin".
  const std::string s = "'" + src.string() + "'";
  const std::string out = "'" + (dir.path() / "out.zip").string() + "'";
  const Tool tools[] = {
      {"7z Deflate64", "cd " + s + " && 7z a -tzip -mm=Deflate64 " + out + " .", 9},
      {"7z BZip2", "cd " + s + " && 7z a -tzip -mm=BZip2 " + out + " .", 12},
      {"7z LZMA", "cd " + s + " && 7z a -tzip -mm=LZMA " + out + " .", 14},
      {"7z Deflate", "cd " + s + " && 7z a -tzip -mm=Deflate " + out + " .", 8},
      {"zip", "cd " + s + " && zip -q -r " + out + " .", 8},
      {"zip with Zip64 records", "cd " + s + " && zip -q -r -fz " + out + " .", 8},
      {"zip to a pipe (data descriptors)", "cd " + s + " && zip -q -r - . | cat > " + out, 8},
  };
  for (const auto& t : tools) {
    SCOPED_TRACE(t.label);
    // Removed first because zip and 7z add to an existing archive instead of replacing it.
    fs::remove(dir.path() / "out.zip");
    ASSERT_EQ(testing::run(t.command), 0) << t.command;
    std::error_code ec;
    auto file = FileSource::open(dir.path() / "out.zip", ec);
    ASSERT_TRUE(file) << ec.message();
    std::optional<Archive> opened;
    // Opening goes through error_of so that a failure shows the reader's message instead of an
    // uncaught exception.
    ASSERT_EQ(error_of([&] { opened = Archive::open(file); }), "no error");
    const Archive& a = *opened;
    const auto page = a.find("page.html");
    const auto noise = a.find("img/noise.bin");
    ASSERT_TRUE(page && noise);
    EXPECT_EQ(a.entry(*page).method, t.method);
    EXPECT_EQ(read_entry(a, *page), text);
    EXPECT_EQ(read_entry(a, *noise), random);
    // Every entry, directory entries included, must read without throwing.
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NO_THROW(read_entry(a, i)) << a.entry(i).name;
  }
}

}  // namespace
}  // namespace halvo::overlay::zip
