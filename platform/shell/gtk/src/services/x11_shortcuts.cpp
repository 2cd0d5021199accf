// Global shortcuts over Xlib. One thread owns its own Display and does every Xlib call on it;
// other threads hand it jobs and wait. X errors of this connection (BadAccess when another
// client holds a grab) are caught by a handler of this Display only, so the process-wide error
// handler that GDK keeps is never touched.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "halvo/platform/shell/services/global_shortcut.hpp"
#include "halvo/rt/log.hpp"

// After every C++ header: Xlibint.h defines min and max as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Xlibint.h and Xlib.h define these as macros; they clash with ordinary C++.
#undef min
#undef Status
#undef max

namespace halvo::platform::shell {
namespace {

constexpr std::string_view GLOBAL_SHORTCUT_LOG_TARGET = "halvo_shell::global_shortcut";

// The outcome of one press, for its release to wait on.
struct PressDone {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Sets done under the mutex and wakes every waiter. It runs at the end of the posted press job,
  // whether the handler ran or not.
  void finish() {
    std::lock_guard l(m);
    done = true;
    cv.notify_all();
  }
};

// An async reply handler linked into this Display's own handler list. It counts the X errors of a
// grab attempt and keeps the first error code; the X thread resets count around each batch of
// requests.
struct ErrorTrap {
  _XAsyncHandler async{};
  int first_error = 0;
  int count = 0;
};

// Returning True marks an error reply as handled, so Xlib does not report it elsewhere; other
// replies return False and go on to the next handler.
Bool on_x_error(Display*, xReply* rep, char*, int, XPointer data) {
  if (rep->generic.type != X_Error) return False;
  auto* trap = reinterpret_cast<ErrorTrap*>(data);
  if (trap->count++ == 0) trap->first_error = rep->error.errorCode;
  return True;
}

class X11Shortcuts final : public GlobalShortcuts {
 public:
  // Opens a Display connection of its own. On failure it records open_error_ and starts no
  // threads, and later register and unregister calls return that error. On success it links trap_
  // under the display lock, reads modifier masks and key code style, and only then starts both
  // threads.
  X11Shortcuts(ShortcutHandler handler, MainThreadPoster post, std::optional<std::string> display)
      : handler_(std::make_shared<ShortcutHandler>(std::move(handler))), post_(std::move(post)) {
    dpy_ = XOpenDisplay(display ? display->c_str() : nullptr);
    if (!dpy_) {
      const char* d = display ? display->c_str() : std::getenv("DISPLAY");
      // The message names the display when one was asked for, or when DISPLAY is set and not
      // empty.
      open_error_ = d && *d ? "global shortcuts need the X display, and " + std::string(d) + " cannot be opened"
                            : "global shortcuts need an X11 display, and none is set (DISPLAY)";
      return;
    }
    trap_.async.handler = on_x_error;
    trap_.async.data = reinterpret_cast<XPointer>(&trap_);
    LockDisplay(dpy_);
    trap_.async.next = dpy_->async_handlers;
    dpy_->async_handlers = &trap_.async;
    UnlockDisplay(dpy_);
    Bool supported = False;
    // With detectable auto-repeat the server sends no release between repeated presses. supported
    // tells whether it was granted; when it was not, handle drops the release-press pairs itself.
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    detectable_repeat_ = supported;
    read_modifier_masks();
    // On evdev servers these three keys sit at their evdev code + 8; when all three match,
    // keycode_of maps keys by evdev code.
    evdev_codes_ = XKeysymToKeycode(dpy_, XK_Escape) == 9 && XKeysymToKeycode(dpy_, XK_space) == 65 &&
                   XKeysymToKeycode(dpy_, XK_Return) == 36;
    // Nonblocking eventfd that wake() bumps so poll in x_loop returns when a job is queued or
    // stopping_ is set.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    x_thread_ = std::thread([this] { x_loop(); });
    delivery_ = std::thread([this] { delivery_loop(); });
  }

  // Order matters. The X thread is stopped and joined first so no job or event still runs. The
  // delivery thread is then woken under dm_, so the notify cannot fall between its predicate check
  // and its wait. Only when both threads are gone are the error handler unlinked and the Display
  // closed.
  ~X11Shortcuts() override {
    if (!dpy_) return;
    stopping_ = true;
    wake();
    x_thread_.join();
    {
      std::lock_guard l(dm_);
      dcv_.notify_all();
    }
    delivery_.join();
    LockDisplay(dpy_);
    DeqAsyncHandler(dpy_, &trap_.async);
    UnlockDisplay(dpy_);
    XCloseDisplay(dpy_);
    close(wake_);
  }

  // Runs on the X thread and blocks until it is done. The key is grabbed under every Caps Lock and
  // Num Lock combination, so the shortcut fires whatever locks are on. XSync waits for the server,
  // so any BadAccess is already in trap_ when count is read.
  Status register_shortcut(const Accelerator& acc) override {
    if (!dpy_) return Error{open_error_};
    return on_x_thread([&]() -> Status {
      if (grabs_.count(acc.text())) return Error{"'" + acc.text() + "' is already registered"};
      auto kc = keycode_of(acc);
      if (!kc) return Error{"the key '" + acc.key + "' is not on this keyboard"};
      unsigned mods = mask_of(acc.modifiers);
      Window root = DefaultRootWindow(dpy_);
      // Reset so only errors from these grabs are counted.
      trap_.count = 0;
      for (unsigned extra : lock_combinations())
        XGrabKey(dpy_, *kc, mods | extra, root, False, GrabModeAsync, GrabModeAsync);
      XSync(dpy_, False);
      if (trap_.count > 0) {
        int code = trap_.first_error;
        // Ungrabbing all four undoes the combinations that did succeed. The XSync drains any
        // errors before count is cleared, so they do not leak into the next request.
        for (unsigned extra : lock_combinations()) XUngrabKey(dpy_, *kc, mods | extra, root);
        XSync(dpy_, False);
        trap_.count = 0;
        if (code == BadAccess) return Error{"'" + acc.text() + "' is already taken by another program"};
        return Error{"the X server refused '" + acc.text() + "' (error " + std::to_string(code) + ")"};
      }
      grabs_[acc.text()] = Grab{acc, *kc, mods};
      rt::log_debug(GLOBAL_SHORTCUT_LOG_TARGET, "registered {} (keycode {}, mask {:#x})", acc.text(), *kc, mods);
      return {};
    });
  }

  // Ungrabs every lock combination and forgets the grab; a key still held is still released
  // through down_ in handle.
  Status unregister_shortcut(const Accelerator& acc) override {
    if (!dpy_) return Error{open_error_};
    return on_x_thread([&]() -> Status {
      auto it = grabs_.find(acc.text());
      if (it == grabs_.end()) return Error{"'" + acc.text() + "' is not registered"};
      Window root = DefaultRootWindow(dpy_);
      for (unsigned extra : lock_combinations()) XUngrabKey(dpy_, it->second.keycode, it->second.mask | extra, root);
      XSync(dpy_, False);
      trap_.count = 0;
      grabs_.erase(it);
      return {};
    });
  }

  // Reads the registered_ copy rather than grabs_, which only the X thread touches; on_x_thread
  // refreshes the copy after each job.
  bool is_registered(const Accelerator& acc) const override {
    std::lock_guard l(registered_m_);
    return registered_.count(acc.text()) > 0;
  }

 private:
  // The key code and X mask a registered accelerator was grabbed with, kept so ungrabbing and
  // matching use the same values.
  struct Grab {
    Accelerator acc;
    KeyCode keycode;
    unsigned mask;
  };
  // A release waiting for delivery_loop, together with the PressDone of its press.
  struct Delivery {
    ShortcutEvent event;
    std::shared_ptr<PressDone> press;
  };

  // Queues f for the X thread and waits for its result. Capturing by reference holds because
  // fut.get() returns only after the task has run. After f, registered_ is rebuilt from grabs_.
  // Must not be called from the X thread, which would wait for a job only it can run.
  template <class F>
  Status on_x_thread(F f) {
    std::packaged_task<Status()> task([&] {
      Status s = f();
      std::lock_guard l(registered_m_);
      registered_.clear();
      for (auto& [text, g] : grabs_) registered_.insert(text);
      return s;
    });
    auto fut = task.get_future();
    {
      std::lock_guard l(jobs_m_);
      jobs_.push_back(std::move(task));
    }
    wake();
    return fut.get();
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
  }

  // The four lock states a grab must cover: none, Caps Lock, Num Lock and both, since a grab
  // matches only its exact modifier set.
  std::vector<unsigned> lock_combinations() const {
    return {0u, LockMask, numlock_mask_, LockMask | numlock_mask_};
  }

  // Maps the accelerator's modifier flags to X masks; Alt and Super use the Mod bits found by
  // read_modifier_masks.
  unsigned mask_of(std::uint8_t mods) const {
    unsigned m = 0;
    if (mods & CTRL) m |= ControlMask;
    if (mods & SHIFT) m |= ShiftMask;
    if (mods & ALT) m |= alt_mask_;
    if (mods & SUPER) m |= super_mask_;
    return m;
  }

  // Finds which of Mod1..Mod5 holds Num Lock, Alt and Super by reading the group 0, level 0 keysym
  // of each key in the modifier map. A modifier found on no key falls back to Mod2, Mod1 and Mod4.
  void read_modifier_masks() {
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    auto mask_holding = [&](KeySym a, KeySym b) -> unsigned {
      for (int mod = 3; mod < 8; ++mod)  // Mod1 .. Mod5
        for (int k = 0; k < map->max_keypermod; ++k) {
          // modifiermap holds max_keypermod key codes per modifier row, and 0 marks an empty slot.
          KeyCode kc = map->modifiermap[mod * map->max_keypermod + k];
          if (!kc) continue;
          KeySym s = XkbKeycodeToKeysym(dpy_, kc, 0, 0);
          // Row 3 is Mod1, so Alt found there gives 1 << 3, which is Mod1Mask.
          if (s == a || s == b) return 1u << mod;
        }
      return 0;
    };
    numlock_mask_ = mask_holding(XK_Num_Lock, XK_Num_Lock);
    alt_mask_ = mask_holding(XK_Alt_L, XK_Alt_R);
    super_mask_ = mask_holding(XK_Super_L, XK_Super_R);
    XFreeModifiermap(map);
    if (!numlock_mask_) numlock_mask_ = Mod2Mask;
    if (!alt_mask_) alt_mask_ = Mod1Mask;
    if (!super_mask_) super_mask_ = Mod4Mask;
  }

  // The key at the accelerator's physical position: on servers with evdev key codes (every
  // current one) that is the evdev code + 8; otherwise the key that gives the US keysym.
  std::optional<KeyCode> keycode_of(const Accelerator& acc) const {
    const KeyInfo* info = find_key(acc.key);
    if (!info) return std::nullopt;
    if (evdev_codes_) {
      unsigned kc = info->evdev + 8;
      // The evdev code is used only if it fits a KeyCode and has a symbol in this keymap;
      // otherwise the US keysym lookup decides.
      if (kc <= 255 && XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(kc), 0, 0) != NoSymbol) return static_cast<KeyCode>(kc);
    }
    KeyCode kc = XKeysymToKeycode(dpy_, info->us_keysym);
    if (!kc) return std::nullopt;
    return kc;
  }

  // Runs queued jobs, drains every pending X event, then sleeps in poll until the X socket or the
  // wake fd is readable. Draining with XPending first matters, because events already read into
  // Xlib's queue do not make the socket readable again.
  void x_loop() {
    int xfd = ConnectionNumber(dpy_);
    while (!stopping_) {
      run_jobs();
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Any poll failure other than an interrupted call ends the loop.
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        // Reading resets the eventfd counter so poll blocks again.
        [[maybe_unused]] auto r = read(wake_, &n, sizeof n);
      }
    }
    // Jobs queued while stopping still get their answer.
    run_jobs();
  }

  // Takes the whole queue under the lock and runs it outside the lock, so other threads can queue
  // new jobs meanwhile; those run on the next pass.
  void run_jobs() {
    std::deque<std::packaged_task<Status()>> jobs;
    {
      std::lock_guard l(jobs_m_);
      jobs.swap(jobs_);
    }
    for (auto& j : jobs) j();
  }

  // A press of a grabbed key with exactly its modifiers posts the handler to the main thread and
  // records the key in down_; Caps Lock and Num Lock are masked out through relevant. A release of
  // a key in down_ queues a released event for delivery_loop.
  void handle(XEvent& ev) {
    if (ev.type == MappingNotify) {
      // Keeps Xlib's keysym tables current after a keymap change.
      XRefreshKeyboardMapping(&ev.xmapping);
      return;
    }
    if (ev.type != KeyPress && ev.type != KeyRelease) return;
    const unsigned relevant = ControlMask | ShiftMask | alt_mask_ | super_mask_;
    KeyCode kc = static_cast<KeyCode>(ev.xkey.keycode);
    if (ev.type == KeyPress) {
      for (auto& [text, g] : grabs_) {
        if (g.keycode != kc || (ev.xkey.state & relevant) != g.mask) continue;
        // A second press while the key is in down_ is auto-repeat, and it is dropped.
        if (down_.count(text)) {
          rt::log_debug(GLOBAL_SHORTCUT_LOG_TARGET, "auto-repeat of {} ignored", text);
          return;
        }
        auto done = std::make_shared<PressDone>();
        down_[text] = Down{g.acc, kc, done};
        ShortcutEvent pressed{g.acc, ShortcutState::pressed};
        // The job may run after this service is gone: it holds the handler, not the service.
        post_([handler = handler_, pressed, done](bool run) {
          if (run) {
            try {
              (*handler)(pressed);
            } catch (const std::exception& e) {
              rt::log_error(GLOBAL_SHORTCUT_LOG_TARGET, "shortcut handler failed: {}", e.what());
            }
          }
          // finish runs even when run is false, so a release waiting on this press is never left
          // blocked.
          done->finish();
        });
        return;
      }
      return;
    }
    // Without detectable auto-repeat a repeat is a release directly followed by a press of
    // the same key at the same time.
    if (!detectable_repeat_ && XEventsQueued(dpy_, QueuedAfterReading)) {
      XEvent next;
      XPeekEvent(dpy_, &next);
      if (next.type == KeyPress && next.xkey.keycode == ev.xkey.keycode && next.xkey.time == ev.xkey.time) {
        // The repeated press is removed from the queue so the next pass does not take it for a new
        // press.
        XNextEvent(dpy_, &next);
        rt::log_debug(GLOBAL_SHORTCUT_LOG_TARGET, "auto-repeat ignored");
        return;
      }
    }
    // The release counts whatever the modifiers are by now (they may be up already), and also
    // when the shortcut was unregistered while held.
    for (auto it = down_.begin(); it != down_.end();) {
      if (it->second.keycode != kc) {
        ++it;
        continue;
      }
      {
        std::lock_guard l(dm_);
        // The PressDone travels with the release, so delivery_loop holds the release until the
        // press handler has finished.
        deliveries_.push_back(Delivery{ShortcutEvent{it->second.acc, ShortcutState::released}, it->second.press});
        dcv_.notify_all();
      }
      it = down_.erase(it);
    }
  }

  // Delivers releases on its own thread, one at a time in arrival order. It returns as soon as
  // stopping_ is set, so any releases still queued are dropped.
  void delivery_loop() {
    for (;;) {
      Delivery d;
      {
        std::unique_lock l(dm_);
        dcv_.wait(l, [&] { return stopping_ || !deliveries_.empty(); });
        if (stopping_) return;
        d = std::move(deliveries_.front());
        deliveries_.pop_front();
      }
      {
        // The release follows its press's handler, never overtakes it.
        // Checked now and then as well: shutting down does not wake this wait.
        std::unique_lock l(d.press->m);
        while (!d.press->done && !stopping_) d.press->cv.wait_for(l, std::chrono::milliseconds(50));
        if (stopping_) return;
      }
      try {
        (*handler_)(d.event);
      } catch (const std::exception& e) {
        rt::log_error(GLOBAL_SHORTCUT_LOG_TARGET, "shortcut handler failed: {}", e.what());
      }
    }
  }

  // A grabbed key that is held, keyed by accelerator text in down_. It keeps the accelerator so
  // the release can still be reported after unregister.
  struct Down {
    Accelerator acc;
    KeyCode keycode;
    std::shared_ptr<PressDone> press;
  };

  std::shared_ptr<ShortcutHandler> handler_;
  MainThreadPoster post_;
  Display* dpy_ = nullptr;
  std::string open_error_;
  ErrorTrap trap_;
  bool detectable_repeat_ = false;
  bool evdev_codes_ = false;
  unsigned numlock_mask_ = 0, alt_mask_ = 0, super_mask_ = 0;
  int wake_ = -1;
  // Set once by the destructor and read by both threads.
  std::atomic<bool> stopping_{false};
  std::thread x_thread_;
  std::thread delivery_;

  // X thread only.
  std::map<std::string, Grab> grabs_;
  std::map<std::string, Down> down_;

  // Guards jobs_, filled by any thread through on_x_thread and emptied by run_jobs.
  std::mutex jobs_m_;
  std::deque<std::packaged_task<Status()>> jobs_;

  // Mutable so the const is_registered can lock it.
  mutable std::mutex registered_m_;
  std::set<std::string> registered_;

  // dm_ guards deliveries_; dcv_ wakes delivery_loop when a release is queued and at shutdown.
  std::mutex dm_;
  std::condition_variable dcv_;
  std::deque<Delivery> deliveries_;
};

}  // namespace

// A Display that fails to open is reported by register_shortcut and unregister_shortcut, not here.
std::unique_ptr<GlobalShortcuts> make_x11_shortcuts(ShortcutHandler handler, MainThreadPoster post_press,
                                                    std::optional<std::string> display) {
  return std::make_unique<X11Shortcuts>(std::move(handler), std::move(post_press), std::move(display));
}

}  // namespace halvo::platform::shell
