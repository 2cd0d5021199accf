// Archive import: every compression method, archives from the real tools, encrypted and damaged
// entries, and the limits against archive bombs.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "halvo/overlay/manager.hpp"
#include "halvo/rt/json.hpp"
#include "halvo/rt/watch.hpp"
#include "overlay_test_env.hpp"
#include "zip_fixture.hpp"

namespace halvo::overlay {
namespace {

namespace fs = std::filesystem;
using overlay::testing::TempEnv;
using zip::testing::ArchiveSpec;
using zip::testing::Bytes;
using zip::testing::bytes_of;
using zip::testing::EntrySpec;

// MANIFEST is the exact text each archive carries. expect_installed compares the extracted file
// with it byte for byte, and PULSE is the parsed form a successful import must return.
const std::string MANIFEST = R"({"name":"pulse","author":"Maker","version":"1.2","description":"red"})";
const OverlayManifest PULSE{"pulse", "Maker", "1.2", "red"};

// Members initialise in declaration order, so monitor exists before mgr is built from its
// receiver; moving mgr above monitor would hand it an unbuilt receiver.
struct ArchiveImport : ::testing::Test {
  TempEnv env;
  std::pair<rt::Watch<core::MonitorSnapshot>::Sender, rt::Watch<core::MonitorSnapshot>::Receiver> monitor =
      rt::Watch<core::MonitorSnapshot>::channel(core::MonitorSnapshot{});
  OverlayManager mgr{monitor.second};

  // Both buffers are made once per test, and expect_installed compares every extraction with these
  // same buffers.
  const Bytes page = zip::testing::sample_text(120 * 1024, 9);
  const Bytes image = zip::testing::random_bytes(30 * 1024, 9);

  fs::path work() const { return env.root() / "work"; }
  fs::path skin() const { return env.overlays() / "pulse"; }

  // Each call without a name overwrites work()/skin.zip, so the loops reuse one path and every
  // import reads only the archive just written.
  fs::path write(const ArchiveSpec& spec, const std::string& name = "skin.zip") const {
    const fs::path p = work() / name;
    zip::testing::write_file(p, zip::testing::write_zip(spec));
    return p;
  }
  // The skin as it stood before a failing import.
  void install_old() const {
    // Clears whatever an earlier case installed, so the skin holds exactly the two files that
    // expect_old counts.
    fs::remove_all(skin());
    TempEnv::write(skin() / "manifest.json", MANIFEST);
    TempEnv::write(skin() / "overlay.html", "old");
  }
  void expect_old() const {
    EXPECT_EQ(TempEnv::read(skin() / "overlay.html"), "old");
    // Two entries in the skin (manifest and page) and one folder under overlays show that no
    // partial skin or staging folder was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(skin()), fs::directory_iterator()), 2);
    EXPECT_EQ(std::distance(fs::directory_iterator(env.overlays()), fs::directory_iterator()), 1);
  }
  void expect_installed() const {
    EXPECT_EQ(TempEnv::read(skin() / "manifest.json"), MANIFEST);
    EXPECT_EQ(zip::testing::read_file(skin() / "overlay.html"), page);
    EXPECT_EQ(zip::testing::read_file(skin() / "img" / "noise.png"), image);
  }
};

TEST_F(ArchiveImport, EveryMethodInstallsTheSkin) {
  // The same manager imports again over the skin the previous pass installed, so each method after
  // the first also proves that an existing skin is replaced.
  for (const auto& m : zip::testing::WRITER_METHODS) {
    SCOPED_TRACE(m.label);
    ArchiveSpec spec{.entries = {{.name = "manifest.json", .data = bytes_of(MANIFEST)},
                                 {.name = "overlay.html", .data = page},
                                 {.name = "img/noise.png", .data = image}}};
    // Every entry, the manifest included, is written with the method, so the manifest must also
    // pass through that decompressor.
    for (auto& e : spec.entries) {
      e.method = m.method;
      e.lzma_end_marker = m.lzma_end_marker;
    }
    const auto r = mgr.import(write(spec).string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), PULSE);
    expect_installed();
  }
}

// Deflate64 has no Debian library writer; 7z makes it, and the other tools' archives go along.
TEST_F(ArchiveImport, ArchivesFromTheTools) {
  const fs::path src = work() / "src";
  zip::testing::write_file(src / "manifest.json", bytes_of(MANIFEST));
  zip::testing::write_file(src / "overlay.html", page);
  zip::testing::write_file(src / "img" / "noise.png", image);
  // Both commands archive "." from inside src, so entry names have no top folder and manifest.json
  // sits at the archive root. The single quotes keep paths with spaces intact.
  const std::string in = "cd '" + src.string() + "' && ";
  const std::string out = " '" + (work() / "out.halvo-overlay").string() + "'";
  const std::pair<const char*, std::string> tools[] = {
      {"7z Deflate64", in + "7z a -tzip -mm=Deflate64" + out + " ."},
      {"7z BZip2", in + "7z a -tzip -mm=BZip2" + out + " ."},
      {"7z LZMA", in + "7z a -tzip -mm=LZMA" + out + " ."},
      {"zip", in + "zip -q -r" + out + " ."},
      {"zip through a pipe", in + "zip -q -r - . | cat >" + out},
  };
  for (const auto& [label, command] : tools) {
    SCOPED_TRACE(label);
    // zip and 7z add to an archive that already exists rather than replace it, so the file from
    // the previous tool must go first.
    fs::remove(work() / "out.halvo-overlay");
    // A tool that is missing or fails stops the test with its command line instead of producing a
    // confusing import error.
    ASSERT_EQ(zip::testing::run(command), 0) << command;
    const auto r = mgr.import((work() / "out.halvo-overlay").string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), PULSE);
    expect_installed();
  }
}

TEST_F(ArchiveImport, UnreadableEntries) {
  // enc_body is the payload of every unreadable entry. Each case expects the import to refuse
  // before this body is ever decoded.
  const Bytes enc_body(40, 0x5a);
  Bytes aes_extra;
  // The extra field is a 0x9901 header followed by a data size of 7, which matches the seven bytes
  // appended after it.
  zip::testing::put16(aes_extra, 0x9901);
  zip::testing::put16(aes_extra, 7);
  aes_extra.insert(aes_extra.end(), {2, 0, 'A', 'E', 3, 8, 0});
  const EntrySpec manifest{.name = "manifest.json", .data = bytes_of(MANIFEST)};
  const EntrySpec page_entry{.name = "overlay.html", .data = page};
  auto encrypted = [&](std::string name) {
    // flags bit 0 marks the entry as encrypted, and crc 0 makes no claim about the content.
    return EntrySpec{.name = std::move(name), .data = {}, .method = 8, .flags = 1, .payload = enc_body, .crc = 0};
  };
  EntrySpec aes{.name = "style.css", .data = {}, .method = 99, .flags = 1, .extra = aes_extra, .payload = enc_body};
  // Method 98 is the one the expected error reports as PPMd.
  EntrySpec ppmd{.name = "style.css", .data = {}, .method = 98, .payload = enc_body};
  EntrySpec bad_crc{.name = "overlay.html", .data = page, .crc = 0x12345678};
  EntrySpec bad_manifest_crc{.name = "manifest.json", .data = bytes_of(MANIFEST), .crc = 0x12345678};
  EntrySpec aes_manifest = aes;
  aes_manifest.name = "manifest.json";

  struct Case {
    const char* label;
    ArchiveSpec spec;
    std::string error;
  };
  // An unreadable manifest is reported as "not found" whatever the reason. Any other unreadable
  // entry names its cause, and a bad CRC is prefixed by the stage that read it: "Invalid
  // manifest.json" for the manifest, "Failed to extract" for the rest.
  const Case cases[] = {
      {"encrypted manifest", {.entries = {encrypted("manifest.json"), page_entry}}, "manifest.json not found in overlay archive"},
      {"AES manifest", {.entries = {aes_manifest, page_entry}}, "manifest.json not found in overlay archive"},
      {"manifest in an unknown method", {.entries = {{.name = "manifest.json", .data = {}, .method = 98, .payload = enc_body}}},
       "manifest.json not found in overlay archive"},
      {"encrypted page", {.entries = {manifest, encrypted("overlay.html")}}, "Archive error: entry 'overlay.html' is encrypted"},
      {"AES style", {.entries = {manifest, page_entry, aes}}, "Archive error: entry 'style.css' is encrypted (AES)"},
      {"PPMd style", {.entries = {manifest, page_entry, ppmd}},
       "Archive error: entry 'style.css' uses the unsupported compression method PPMd"},
      {"damaged CRC", {.entries = {manifest, bad_crc}}, "Failed to extract: entry 'overlay.html' is damaged: CRC-32 mismatch"},
      {"damaged manifest CRC", {.entries = {bad_manifest_crc, page_entry}},
       "Invalid manifest.json: entry 'manifest.json' is damaged: CRC-32 mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Reinstalling the old skin before each case, and checking it after, proves that every failure
    // leaves the installed skin as it was.
    install_old();
    const auto r = mgr.import(write(c.spec).string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    expect_old();
  }
}

TEST_F(ArchiveImport, ManifestIsReadAsAStreamWithItsWhiteSpace) {
  // The JSON escapes \", \\, \t and \n must decode to the characters in spaced, and the runs of
  // spaces inside the values must survive unchanged.
  const std::string spaced_values = "{\"name\":\"pulse\",\"author\":\"Ma  \\\"k\\\\\\\"\\ter\",\"version\":\"1.2\",\"description\":\" r\\ne d \"}";
  const OverlayManifest spaced{"pulse", "Ma  \"k\\\"\ter", "1.2", " r\ne d "};
  struct Case {
    const char* label;
    std::string text;
    OverlayManifest manifest;
    std::string error;  // empty: installs
  };
  // 8u << 20 is 8,388,608 spaces. The cases use either all of it or 1 << 20 (1 MiB) of it.
  const std::string pad(8u << 20, ' ');
  const Case cases[] = {
      {"megabytes of white space after the value", MANIFEST + "\r\n\t" + pad, PULSE, ""},
      {"white space between the tokens", "\n{ \"name\" :\t\"pulse\" ,\r\n" + pad.substr(0, 1 << 20) +
                                             "\"author\":\"Maker\",\"version\":\"1.2\",\"description\":\"red\"}\n",
       PULSE, ""},
      {"white space inside strings is kept", spaced_values, spaced, ""},
      {"text after the value", MANIFEST + pad.substr(0, 1 << 20) + "x", {}, "Invalid manifest.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(skin());
    // bzip2 keeps the padded entries a few kilobytes on disk.
    const auto r = mgr.import(write({.entries = {{.name = "manifest.json", .data = bytes_of(c.text), .method = 12}}}).string());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), c.manifest);
      EXPECT_EQ(TempEnv::read(skin() / "manifest.json"), c.text) << "the file itself is extracted unchanged";
    } else {
      ASSERT_FALSE(r.ok());
      // rfind(c.error, 0) can only return 0 when the error starts with c.error, so only the prefix
      // is checked and the parser's detail is free.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
  }
}

TEST_F(ArchiveImport, ArchiveBombsAreStoppedByWhatTheyInflateTo) {
  const EntrySpec manifest{.name = "manifest.json", .data = bytes_of(MANIFEST)};
  // bzip2 turns long runs into a few bytes, so these archives stay tiny. The entries carry the
  // compressed bytes with the true CRC and size of the zeros they inflate to.
  struct Zeros {
    Bytes payload;
    std::uint32_t crc;
    std::uint64_t size;
  };
  // The payload is the bzip2 form of n zero bytes, stored together with the CRC and length of
  // those zeros, so nothing but size can make the import fail.
  auto zeros = [](std::size_t n) {
    const Bytes z(n, 0);
    return Zeros{zip::testing::bzip2_compress(z), zip::testing::crc_of(z), n};
  };
  // 65u << 20 is 68,157,440 bytes, one MiB over the 64 MiB entry limit. Each 60 MiB entry stays
  // under that limit, but five of them total 300 MiB, and the fifth carries the total past 256 MiB
  // (4 × 60 = 240).
  const Zeros z65 = zeros(65u << 20), z60 = zeros(60u << 20);
  auto bomb = [](std::string name, const Zeros& z) {
    return EntrySpec{.name = std::move(name), .data = {}, .method = 12, .payload = z.payload, .crc = z.crc, .declared_size = z.size};
  };
  ArchiveSpec one{.entries = {manifest, bomb("big.bin", z65)}};
  ArchiveSpec many{.entries = {manifest}};
  for (int i = 0; i < 5; ++i) many.entries.push_back(bomb("part" + std::to_string(i), z60));
  // Headers that understate the size do not help: the entry fails at its own declared size.
  ArchiveSpec lying{.entries = {manifest, bomb("big.bin", z65)}};
  // The header now claims 1000 bytes while the payload inflates to 65 MiB, so the failure must
  // come from the declared size, before the 64 MiB limit is reached.
  lying.entries.back().declared_size = 1000;
  ArchiveSpec manifest_bomb{.entries = {bomb("manifest.json", z65)}};
  ArchiveSpec crowd;
  // i runs from 0 to 10000 inclusive, which makes 10001 empty stored entries. The first is then
  // replaced by the manifest, so only the entry count can fail.
  for (int i = 0; i <= 10000; ++i) crowd.entries.push_back({.name = std::to_string(i), .data = {}, .method = 0});
  crowd.entries.front() = manifest;

  struct Case {
    const char* label;
    ArchiveSpec spec;
    std::size_t max_archive_size;
    std::string error;
  };
  const Case cases[] = {
      {"one entry past 64 MiB", one, 1024, "Failed to extract: entry 'big.bin' grows past the 64 MiB limit for one entry"},
      {"five entries past 256 MiB", many, 4096, "Failed to extract: the archive grows past the 256 MiB limit for all entries"},
      {"understated size", lying, 1024, "Failed to extract: entry 'big.bin' is damaged: more data than its header gives"},
      {"manifest past 64 MiB", manifest_bomb, 1024,
       "Invalid manifest.json: entry 'manifest.json' grows past the 64 MiB limit for one entry"},
      {"10001 entries", crowd, SIZE_MAX, "Failed to extract: the archive holds 10001 entries, more than the limit of 10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    install_old();
    const fs::path pkg = write(c.spec);
    // The size bound proves each bomb is small on disk. SIZE_MAX leaves the crowd unbounded, since
    // 10001 headers are not small.
    EXPECT_LE(fs::file_size(pkg), c.max_archive_size);
    const auto r = mgr.import(pkg.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    expect_old();
  }
}

}  // namespace
}  // namespace halvo::overlay
