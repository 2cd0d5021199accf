// When a failed page is loaded again and when the window gives up on it; when a page counts
// as hung. Times are chosen by the test.
#include <gtest/gtest.h>

#include <vector>

#include "halvo/platform/shell/page_recovery.hpp"

using namespace halvo::platform::shell;
using namespace std::chrono_literals;
using Action = PageRecovery::Action;

namespace {

const halvo::rt::Instant t0{};

struct Failures {
  const char* what;
  std::vector<std::chrono::milliseconds> at;
  std::vector<Action> actions;
};

class Recovery : public ::testing::TestWithParam<Failures> {};

TEST_P(Recovery, ReloadsUntilThreeFailuresFallWithinAMinute) {
  const auto& c = GetParam();
  PageRecovery r;
  std::vector<Action> got;
  for (auto t : c.at) got.push_back(r.failed(t0 + t));
  EXPECT_EQ(got, c.actions) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Recovery,
    ::testing::Values(
        Failures{"one crash", {0ms}, {Action::reload}},
        Failures{"three within a minute", {0ms, 1s, 2s}, {Action::reload, Action::reload, Action::give_up}},
        Failures{"the third just inside the minute", {0ms, 30s, 59999ms}, {Action::reload, Action::reload, Action::give_up}},
        Failures{"the third a minute after the first", {0ms, 30s, 60s}, {Action::reload, Action::reload, Action::reload}},
        Failures{"spread out, never three in a minute", {0ms, 50s, 100s, 150s, 200s},
                 {Action::reload, Action::reload, Action::reload, Action::reload, Action::reload}},
        Failures{"a loop after a quiet time", {0ms, 120s, 121s, 122s}, {Action::reload, Action::reload, Action::reload, Action::give_up}},
        Failures{"given up stays down and says it once", {0ms, 1s, 2s, 3s, 200s},
                 {Action::reload, Action::reload, Action::give_up, Action::stay_down, Action::stay_down}}));

TEST(Recovery, TheUsersReloadCountsAfresh) {
  PageRecovery r;
  for (auto t : {0s, 1s, 2s}) (void)r.failed(t0 + t);
  ASSERT_TRUE(r.given_up());
  r.restart();
  EXPECT_FALSE(r.given_up());
  // The failures before the restart no longer count toward a loop.
  EXPECT_EQ(r.failed(t0 + 3s), Action::reload);
  EXPECT_EQ(r.failed(t0 + 4s), Action::reload);
  EXPECT_EQ(r.failed(t0 + 5s), Action::give_up);
}

TEST(Watch, AProbeUnansweredForTheDelayIsAHang) {
  PageWatch w;
  EXPECT_TRUE(w.probe_due(t0));
  EXPECT_FALSE(w.probe_due(t0 + 2s)) << "one probe at a time";
  EXPECT_FALSE(w.hung(t0 + PageWatch::HANG_DELAY - 1ms));
  EXPECT_TRUE(w.hung(t0 + PageWatch::HANG_DELAY));
  // Answered late, before anyone acted: not hung, and the next probe may go.
  w.answered();
  EXPECT_FALSE(w.hung(t0 + 60s));
  EXPECT_TRUE(w.probe_due(t0 + 60s));
  // Every probe measures from its own sending.
  w.answered();
  EXPECT_TRUE(w.probe_due(t0 + 100s));
  EXPECT_FALSE(w.hung(t0 + 100s + PageWatch::HANG_DELAY - 1ms));
}

TEST(Watch, TheEnginesUnresponsiveFlagCountsFromWhenItWasFirstRaised) {
  PageWatch w;
  w.engine_responsive(false, t0);
  w.engine_responsive(false, t0 + 5s);  // said again: the first time still counts
  EXPECT_FALSE(w.hung(t0 + PageWatch::HANG_DELAY - 1ms));
  EXPECT_TRUE(w.hung(t0 + PageWatch::HANG_DELAY));
  w.engine_responsive(true, t0 + 11s);
  EXPECT_FALSE(w.hung(t0 + 30s));
  // A new process starts with nothing held against it.
  w.engine_responsive(false, t0 + 40s);
  ASSERT_TRUE(w.probe_due(t0 + 40s));
  w.reset();
  EXPECT_FALSE(w.hung(t0 + 100s));
}

}  // namespace
