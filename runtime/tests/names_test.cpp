// The plain-name rule and the join that stays inside its folder.
#include <gtest/gtest.h>

#include <string>

#include "halvo/rt/names.hpp"

namespace {

using namespace halvo::rt;
using namespace std::string_literals;
namespace fs = std::filesystem;

// A name is plain when it is one folder entry. The rows refuse an empty name, ".", "..", either
// kind of slash, NUL and the control bytes up to 0x1f as well as 0x7f. Leading or inner dots,
// colons and bytes from 0x80 upward pass.
TEST(PlainName, OneNameThatStaysInItsFolder) {
  struct Case {
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"neon", true},
      {"a..b", true},  // dots inside a name are plain
      {".hidden", true},
      {"...", true},
      {"a:b", true},  // a colon is the callers' business
      {"caf\xc3\xa9", true},
      {"a\xc2\x85", true},  // C1 controls are left to callers that care
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"/", false},
      {"a\0b"s, false},
      {"\0"s, false},
      {"a\nb", false},
      {"a\x1f", false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_plain_name(c.name), c.plain);
  }
}

// relative_path_inside turns backslashes into slashes and drops "." parts, empty parts and a
// trailing slash. For example, "./a//b/./c" becomes "a/b/c" and "." becomes "". Any ".." part, a
// leading slash or a control byte is refused with a fixed reason. Control bytes are checked before
// the other rules. join_inside gives the folder joined with that result, or the same reason.
TEST(JoinInside, RelativePathsAreNormalisedOrRefused) {
  struct Case {
    std::string path;
    bool ok;
    std::string relative_or_reason;
  };
  const Case cases[] = {
      {"overlay.html", true, "overlay.html"},
      {"img/a.png", true, "img/a.png"},
      {"img\\a.png", true, "img/a.png"},
      {"./a//b/./c", true, "a/b/c"},
      {"img/", true, "img"},
      {".", true, ""},
      {"./", true, ""},
      {"..a/b..", true, "..a/b.."},
      {"C:x", true, "C:x"},  // no drive letters here
      {"", false, "empty name"},
      {"..", false, "parent folder part"},
      {"../x", false, "parent folder part"},
      {"a/../../x", false, "parent folder part"},
      {"a/..", false, "parent folder part"},
      {"a\\..\\x", false, "parent folder part"},
      {"/x", false, "absolute path"},
      {"\\x", false, "absolute path"},
      {"/../x", false, "absolute path"},
      {"a\0b"s, false, "control character in name"},
      {"../\x01", false, "control character in name"},  // checked first
      {"a\x7f", false, "control character in name"},
  };
  const fs::path folder = "/srv/skins/neon";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto relative = relative_path_inside(c.path);
    ASSERT_EQ(relative.ok(), c.ok);
    // One field of each row holds either the normalised relative path or the reason for the
    // refusal.
    EXPECT_EQ(c.ok ? relative.value() : relative.error(), c.relative_or_reason);
    const auto joined = join_inside(folder, c.path);
    ASSERT_EQ(joined.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(joined.value(), folder / c.relative_or_reason);
      EXPECT_TRUE(is_inside(folder, joined.value()));
    } else {
      EXPECT_EQ(joined.error(), c.relative_or_reason);
    }
  }
}

// is_inside compares whole path parts. "/a/bc" therefore does not lie inside "/a/b", an empty
// folder contains any path, and a relative path never lies inside an absolute folder.
TEST(JoinInside, InsideIsComparedPartByPart) {
  struct Case {
    fs::path folder, path;
    bool inside;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b", "/a/b/c", true},
      {"a/b", "a/b/c/d", true},
      {"", "anything", true},
      {"/a/b", "/a/bc", false},  // a prefix of the text is not a prefix of the parts
      {"/a/b", "/a", false},
      {"/a/b", "/a/c/b", false},
      {"/a/b", "a/b/c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string() + " | " + c.path.string());
    EXPECT_EQ(is_inside(c.folder, c.path), c.inside);
  }
}

}  // namespace
