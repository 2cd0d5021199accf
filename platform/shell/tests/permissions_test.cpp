/*
 * Checks the access rules that decide, by window label and page address, whether a caller may run
 * a command. It also covers the glob matcher and the URL patterns those rules are built from. Each
 * test asserts on the result's ok flag or on its exact error text.
 */
#include <gtest/gtest.h>

#include "halvo/platform/shell/permissions.hpp"

using namespace halvo::platform::shell;

namespace {

constexpr const char* APP_PAGE = "halvo://localhost/index.html";
constexpr const char* SKIN_PAGE = "http://127.0.0.1:9876/desktop";

// The same command passes for an app-scheme page in either window, yet the loopback server's pages
// are refused even in the main window, so the page address decides and not the window label.
TEST(Commands, OnlyForTheAppsOwnPages) {
  EXPECT_TRUE(check_command("get_timer", Caller{"main", APP_PAGE}).ok());
  EXPECT_TRUE(check_command("get_timer", Caller{"overlay", "halvo://localhost/other.html"}).ok());
  EXPECT_EQ(check_command("get_timer", Caller{"overlay", SKIN_PAGE}).error(), "Command get_timer not allowed by ACL");
  EXPECT_EQ(check_command("get_timer", Caller{"main", "http://127.0.0.1:9876/widget?overlay=default"}).error(),
            "Command get_timer not allowed by ACL");
}

TEST(Glob, MatchesRunsAndSingleCharacters) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  for (auto c : {Case{"main", "main", true}, Case{"main", "mains", false}, Case{"*", "", true},
                 Case{"win-*", "win-3", true}, Case{"win-*", "win", false}, Case{"a*b*c", "axxbyyc", true},
                 Case{"a*b*c", "axxbyy", false}, Case{"?ain", "main", true}, Case{"/*", "/a/b?c=d", true},
                 Case{"/*", "", false}})
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(UrlPatterns, RefuseWhatIsNotAnAbsoluteAddress) {
  EXPECT_THROW(UrlPattern("not a url"), std::invalid_argument);
  EXPECT_THROW(UrlPattern("/relative/*"), std::invalid_argument);
  // The scheme is compared without regard to case: an upper-case scheme in the pattern still
  // matches a lower-case address.
  EXPECT_TRUE(UrlPattern("HTTP://127.0.0.1:9876/*").matches("http://127.0.0.1:9876/x"));
}

}  // namespace
