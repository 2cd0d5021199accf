#include <gtest/gtest.h>

#include "halvo/platform/shell/events.hpp"

using namespace halvo::platform::shell;
using D = EventCoalescer::Delivery;

namespace {

TEST(Coalescing, AStalledPageKeepsOnlyTheNewestPayloadPerEvent) {
  EventCoalescer c;
  EXPECT_TRUE(c.push("monitor-state-changed", "1"));  // nothing in flight: start a delivery
  EXPECT_EQ(c.next(), (D{"monitor-state-changed", "1"}));
  // The page is busy: a thousand more publishes of two events.
  for (int i = 2; i <= 1000; ++i) {
    EXPECT_FALSE(c.push("monitor-state-changed", std::to_string(i)));
    EXPECT_FALSE(c.push("timer-state-changed", "t" + std::to_string(i)));
  }
  EXPECT_EQ(c.next(), std::nullopt) << "one delivery in flight at a time";
  c.done();
  // Oldest waiting event first, each with its newest payload, then nothing.
  EXPECT_EQ(c.next(), (D{"monitor-state-changed", "1000"}));
  c.done();
  EXPECT_EQ(c.next(), (D{"timer-state-changed", "t1000"}));
  c.done();
  EXPECT_EQ(c.next(), std::nullopt);
  EXPECT_TRUE(c.idle());
}

TEST(Coalescing, ReplacingAPayloadKeepsItsPlaceInTheOrder) {
  EventCoalescer c;
  c.push("a", "1");
  ASSERT_TRUE(c.next());
  c.push("b", "1");
  c.push("c", "1");
  c.push("b", "2");
  c.done();
  EXPECT_EQ(c.next(), (D{"b", "2"}));
  c.done();
  EXPECT_EQ(c.next(), (D{"c", "1"}));
  c.done();
  // Once idle, a push asks for a delivery again.
  EXPECT_TRUE(c.push("a", "3"));
}

}  // namespace
