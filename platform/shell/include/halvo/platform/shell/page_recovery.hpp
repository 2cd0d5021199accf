#pragma once
// What a window does when its page fails: the web process ended (crash, memory limit, killed)
// or the page stopped answering. The page is loaded again, unless it failed too often lately:
// then the window stops reloading it. Times are passed in, so tests choose them.
#include <chrono>
#include <deque>
#include <optional>
#include <string_view>

#include "halvo/rt/time.hpp"

namespace halvo::platform::shell {

class PageRecovery {
 public:
  static constexpr int LOOP_FAILURES = 3;
  static constexpr std::chrono::seconds LOOP_WINDOW{60};

  enum class Action {
    reload,     // load the window's page again
    give_up,    // the failures form a loop: stop reloading (said once)
    stay_down,  // already given up
  };

  Action failed(rt::Instant now);
  // The user asked for the page again: counting starts afresh.
  void restart();
  bool given_up() const { return given_up_; }

 private:
  std::deque<rt::Instant> recent_;
  bool given_up_ = false;
};

// Whether a page still answers: one probe at a time; the page counts as hung once a probe has
// waited HANG_DELAY, or the engine has called its process unresponsive for that long.
class PageWatch {
 public:
  static constexpr std::chrono::seconds HANG_DELAY{10};

  // Answers true when a probe should be sent now (none is waiting); it is then waiting.
  bool probe_due(rt::Instant now);
  void answered() { probe_since_.reset(); }
  void engine_responsive(bool responsive, rt::Instant now);
  bool hung(rt::Instant now) const;
  // A new page (or process): nothing is waiting.
  void reset() { *this = PageWatch{}; }

 private:
  std::optional<rt::Instant> probe_since_;
  std::optional<rt::Instant> unresponsive_since_;
};

}  // namespace halvo::platform::shell
