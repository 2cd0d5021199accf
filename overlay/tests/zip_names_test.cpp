// The rule that decides whether an entry name may be joined to the destination folder.
#include <gtest/gtest.h>

#include <string>

#include "halvo/overlay/zip/names.hpp"

namespace halvo::overlay::zip {
namespace {

// Each case gives an entry name, whether it is accepted, and either the normalized path on success
// or the exact reason text on failure, so rewording a reason string fails this test.
TEST(ZipNames, SafeEntryPaths) {
  struct Case {
    std::string name;
    bool ok;
    std::string path_or_reason;
  };
  using namespace std::string_literals;
  // Accepted names show the normalization: backslashes become slashes, "." parts and doubled
  // slashes drop out, a trailing slash goes, and "./" alone yields an empty path. Only a part
  // equal to ".." is rejected, while ".." inside a longer part stays. A drive prefix is a single
  // letter then a colon at the start, so "1:x" passes. The s suffix keeps the zero byte inside the
  // string.
  const Case cases[] = {
      {"overlay.html", true, "overlay.html"},
      {"img/a.png", true, "img/a.png"},
      {"img\\a.png", true, "img/a.png"},
      {"./a//b/./c", true, "a/b/c"},
      {"img/", true, "img"},
      {"./", true, ""},
      {"ab:c", true, "ab:c"},  // a colon later on is a plain character here
      {"1:x", true, "1:x"},
      {"..a/b..", true, "..a/b.."},
      {"caf\xc3\xa9.txt", true, "caf\xc3\xa9.txt"},
      {"", false, "empty name"},
      {"../x", false, "parent folder part"},
      {"a/../../x", false, "parent folder part"},
      {"a/..", false, "parent folder part"},
      {"a\\..\\x", false, "parent folder part"},
      {"..", false, "parent folder part"},
      {"/x", false, "absolute path"},
      {"\\x", false, "absolute path"},
      {"C:x", false, "drive prefix"},
      {"c:/x", false, "drive prefix"},
      {"a\0b"s, false, "control character in name"},
      {"a\x01" "b", false, "control character in name"},
      {"a\nb", false, "control character in name"},
      {"a\x7f", false, "control character in name"},
      {"a\xc2\x85" "b", false, "control character in name"},  // U+0085, a C1 control
      {"a\xff", false, "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const EntryPath p = safe_entry_path(c.name);
    // The name is streamed into each failure message so the failing case can be told apart.
    EXPECT_EQ(p.ok, c.ok) << c.name;
    EXPECT_EQ(c.ok ? p.path : p.reason, c.path_or_reason) << c.name;
  }
}

TEST(ZipNames, Cp437) {
  // Bytes below 0x80 pass through unchanged; each byte from 0x80 up becomes a multibyte UTF-8
  // sequence.
  EXPECT_EQ(cp437_to_utf8("plain/ascii.txt"), "plain/ascii.txt");
  EXPECT_EQ(cp437_to_utf8("\x80\x9f\xe1\xe3\xf8"), "\xc3\x87\xc6\x92\xc3\x9f\xcf\x80\xc2\xb0");  // Ç ƒ ß π °
}

}  // namespace
}  // namespace halvo::overlay::zip
