// The X11 global shortcut under a private Xvfb, driven by xdotool (XTEST) like a real keyboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "halvo/platform/shell/services/global_shortcut.hpp"
#include "halvo/rt/log.hpp"
#include "services_harness.hpp"

// Last: Xlib's macros (Status, Bool, None) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace halvo::platform::shell {
namespace {

using svc_test::post_to_test_thread;
using svc_test::wait_for;

// One delivered event, copied out of the callback: the accelerator's text, its state, and the
// thread the callback ran on, so tests can check where presses and releases arrive.
struct Seen {
  std::string accelerator;
  ShortcutState state;
  std::thread::id thread;
};


class Shortcuts : public ::testing::Test {
 protected:
  // A private Xvfb and bus serve the whole suite. DesktopSession sets DISPLAY, which xdotool and
  // XOpenDisplay(nullptr) below rely on.
  static void SetUpTestSuite() { session_ = new svc_test::DesktopSession(/*with_display=*/true); }
  static void TearDownTestSuite() { delete session_; }

  // post_to_test_thread queues jobs on this thread's main context, so anything posted runs only
  // while the test waits in wait_for. Passing a display name aims the service at that display
  // instead of the default.
  std::unique_ptr<GlobalShortcuts> make(std::optional<std::string> display = std::nullopt) {
    return make_x11_shortcuts(
        [this](const ShortcutEvent& e) {
          // The test's hook runs before m_ is taken, so a slow hook such as the 300 ms one below
          // never blocks seen() or clear().
          if (on_event) on_event(e);
          // Callbacks arrive on more than one thread, since a release comes from another thread,
          // so every access to seen_ goes through m_.
          std::lock_guard l(m_);
          seen_.push_back({e.accelerator.text(), e.state, std::this_thread::get_id()});
        },
        post_to_test_thread, std::move(display));
  }
  // Returns a copy taken under the lock, so the caller can inspect it while more events arrive.
  std::vector<Seen> seen() {
    std::lock_guard l(m_);
    return seen_;
  }
  void clear() {
    std::lock_guard l(m_);
    seen_.clear();
  }
  bool wait_events(std::size_t n) {
    return wait_for([&] { return seen().size() >= n; });
  }
  // Runs xdotool against the session's display and expects exit status 0. A failed ASSERT here
  // returns only from this helper, and the test then fails later at its own waits.
  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    svc_test::Child c(args);
    auto st = c.wait_exit();
    ASSERT_TRUE(st.has_value());
    ASSERT_EQ(*st, 0);
  }
  // .value() assumes the text parses. Every accelerator written in these tests is valid.
  static Accelerator acc(const char* text) { return parse_accelerator(text).value(); }

  static inline svc_test::DesktopSession* session_ = nullptr;
  std::function<void(const ShortcutEvent&)> on_event;
  std::mutex m_;
  std::vector<Seen> seen_;
};

TEST_F(Shortcuts, AHeldKeyGivesOnePressOnTheMainThreadAndOneReleaseOnAnother) {
  rt::LogCapture logs;
  auto s = make();
  ASSERT_TRUE(s->register_shortcut(acc("CommandOrControl+Shift+Space")).ok());
  // Ctrl and CommandOrControl name the same modifier: the shortcut registered under one spelling
  // is found under the other.
  EXPECT_TRUE(s->is_registered(acc("Ctrl+Shift+Space")));
  // The key is held for 1.0 s, longer than Xvfb's 660 ms repeat delay, so repeats do happen. Space
  // is released before the modifiers.
  xdotool({"keydown", "ctrl+shift+space", "sleep", "1.0", "keyup", "space", "keyup", "ctrl+shift"});
  ASSERT_TRUE(wait_events(2));
  auto ev = seen();
  // Despite the repeats, exactly one press and one release reach the callback.
  ASSERT_EQ(ev.size(), 2u);
  // The event carries the canonical text, even though the registration spelling was different.
  EXPECT_EQ(ev[0].accelerator, "CommandOrControl+Shift+Space");
  EXPECT_EQ(ev[0].state, ShortcutState::pressed);
  EXPECT_EQ(ev[0].thread, std::this_thread::get_id());
  EXPECT_EQ(ev[1].state, ShortcutState::released);
  EXPECT_NE(ev[1].thread, std::this_thread::get_id());
  // The key did repeat while held (Xvfb repeats after 660 ms); the repeats were dropped.
  auto texts = logs.texts("halvo_shell::global_shortcut");
  EXPECT_GT(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.find("auto-repeat") != std::string::npos; }), 0);
}

TEST_F(Shortcuts, FiresInEveryLockStateAndWhenModifiersGoUpFirst) {
  auto s = make();
  ASSERT_TRUE(s->register_shortcut(acc("CommandOrControl+Alt+KeyD")).ok());
  struct Case {
    const char* what;
    std::vector<std::string> before, after;
  };
  const Case cases[] = {
      {"no lock", {}, {}},
      {"NumLock on", {"key", "Num_Lock"}, {"key", "Num_Lock"}},
      {"CapsLock on", {"key", "Caps_Lock"}, {"key", "Caps_Lock"}},
      {"both on", {"key", "Num_Lock", "key", "Caps_Lock"}, {"key", "Num_Lock", "key", "Caps_Lock"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    if (!c.before.empty()) xdotool(c.before);
    // Ctrl and Alt go up before d, with 50 ms between, and the release must still be reported
    // while the lock keys set by the case are on.
    xdotool({"keydown", "ctrl+alt+d", "keyup", "ctrl", "keyup", "alt", "sleep", "0.05", "keyup", "d"});
    ASSERT_TRUE(wait_events(2));
    auto ev = seen();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].state, ShortcutState::pressed);
    EXPECT_EQ(ev[1].state, ShortcutState::released);
    // Toggling the lock key back leaves the next case starting with every lock off.
    if (!c.after.empty()) xdotool(c.after);
  }
  // Other modifiers are another shortcut.
  clear();
  // Of the three keystrokes, only the third has exactly Ctrl+Alt. Extra Shift, or missing Alt,
  // matches nothing, so just one press and one release arrive.
  xdotool({"key", "ctrl+alt+shift+d", "key", "ctrl+d", "key", "ctrl+alt+d"});
  ASSERT_TRUE(wait_events(2));
  auto ev = seen();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].accelerator, "CommandOrControl+Alt+KeyD");
}

TEST_F(Shortcuts, TheReleaseWaitsForThePressHandler) {
  std::mutex order_m;
  std::vector<std::string> order;
  // on_event is read at callback time, so setting it before make() and the key press is enough.
  on_event = [&](const ShortcutEvent& e) {
    if (e.state == ShortcutState::pressed) {
      {
        std::lock_guard l(order_m);
        order.push_back("press begins");
      }
      // The 300 ms sleep keeps the press handler busy. A release delivered before it returned
      // would land between "press begins" and "press ends".
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::lock_guard l(order_m);
      order.push_back("press ends");
    } else {
      std::lock_guard l(order_m);
      order.push_back("release");
    }
  };
  auto s = make();
  ASSERT_TRUE(s->register_shortcut(acc("Super+F7")).ok());
  xdotool({"key", "super+F7"});
  ASSERT_TRUE(wait_events(2));
  std::lock_guard l(order_m);
  EXPECT_EQ(order, (std::vector<std::string>{"press begins", "press ends", "release"}));
}

TEST_F(Shortcuts, AKeyHeldByAnotherProgramCannotBeRegistered) {
  // Another client holds Ctrl+Alt+G.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  // The grab covers Ctrl+Alt+G with no lock modifiers, and that alone makes the registration below
  // fail. XSync makes sure the server has the grab before the attempt.
  XGrabKey(other, XKeysymToKeycode(other, XK_g), ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  auto a = make();
  Status st = a->register_shortcut(acc("Ctrl+Alt+KeyG"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "'CommandOrControl+Alt+KeyG' is already taken by another program");
  EXPECT_FALSE(a->is_registered(acc("Ctrl+Alt+KeyG")));
  // Closing this connection releases its grab.
  XCloseDisplay(other);

  // A second instance of the program is such another program too, in every lock state.
  auto b = make();
  ASSERT_TRUE(a->register_shortcut(acc("Ctrl+Shift+KeyH")).ok());
  EXPECT_EQ(b->register_shortcut(acc("Ctrl+Shift+KeyH")).error(), "'CommandOrControl+Shift+KeyH' is already taken by another program");
  // Registering the same key twice on one instance gives "already registered", not "taken".
  // "Control+Shift+H" maps to the same KeyH accelerator.
  EXPECT_EQ(a->register_shortcut(acc("Control+Shift+H")).error(), "'CommandOrControl+Shift+KeyH' is already registered");
  // Unregistering lets go of every lock combination: the other instance now gets it whole.
  ASSERT_TRUE(a->unregister_shortcut(acc("Ctrl+Shift+KeyH")).ok());
  EXPECT_FALSE(a->is_registered(acc("Ctrl+Shift+KeyH")));
  EXPECT_EQ(a->unregister_shortcut(acc("Ctrl+Shift+KeyH")).error(), "'CommandOrControl+Shift+KeyH' is not registered");
  ASSERT_TRUE(b->register_shortcut(acc("Ctrl+Shift+KeyH")).ok());
  // Num_Lock is on during the press, so b receives it only if a released the lock-variant grabs
  // too. The second Num_Lock turns it back off.
  xdotool({"key", "Num_Lock", "key", "ctrl+shift+h", "key", "Num_Lock"});
  ASSERT_TRUE(wait_events(2));
}

TEST_F(Shortcuts, GoesAwayWhileAPressStillWaitsForTheMainThread) {
  std::mutex m;
  // Jobs are parked instead of run, so the press stays pending when the service is destroyed.
  std::vector<std::function<void(bool)>> parked;  // a main thread that is busy elsewhere
  int handled = 0;
  auto s = make_x11_shortcuts([&](const ShortcutEvent&) { ++handled; },
                              [&](std::function<void(bool)> job) {
                                std::lock_guard l(m);
                                parked.push_back(std::move(job));
                              });
  ASSERT_TRUE(s->register_shortcut(acc("Super+F8")).ok());
  xdotool({"key", "super+F8"});
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard l(m);
    return !parked.empty();
  }));
  // Its release waits for that press; shutting down must not wait with it.
  s.reset();
  // The main thread gets to the press late, after the service is gone.
  for (auto& job : parked) job(true);
  // The late press still reaches the handler exactly once after the service is gone.
  EXPECT_EQ(handled, 1);
}

TEST_F(Shortcuts, WithoutADisplayEveryRegistrationSaysWhy) {
  // No server is expected on :4711. The service is still created, and the failure shows up at
  // registration instead.
  auto s = make(std::string(":4711"));
  Status st = s->register_shortcut(acc("Ctrl+Shift+Space"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "global shortcuts need the X display, and :4711 cannot be opened");
  // Unregistering reports the same display error rather than "not registered".
  EXPECT_EQ(s->unregister_shortcut(acc("Ctrl+Shift+Space")).error(), st.error());
}

}  // namespace
}  // namespace halvo::platform::shell
