#pragma once
// The current settings on a latest-value channel, and one lock that puts loading and updates
// in a single order: the file and the channel always change in the same order.
#include "halvo/rt/rt.hpp"
#include "settings/model.hpp"

namespace halvo::desktop::settings {

class SettingsManager {
 public:
  using Receiver = rt::Watch<AppSettings>::Receiver;

  // The defaults; reads no file.
  SettingsManager();

  // The current value; never waits for the lock.
  AppSettings get() const { return rx_.borrow(); }
  // A receiver that has seen only the initial defaults.
  Receiver subscribe() const { return rx_; }

  // Reads "app_settings.json" and publishes it (the defaults when missing or broken).
  rt::Task<void> load();
  // Saves `next` (a failed write is only logged), publishes it and answers it.
  rt::Task<AppSettings> update(AppSettings next);

  // Held by whoever reads the settings, acts on them and stores the result (the update command,
  // the start-up reconciliation, the data reset), so two such changes never interleave. Not
  // re-entrant. Taken before, never while holding, any other lock: the lock of `load` and
  // `update`, and the link's and the telemetry's locks that the reset takes under it.
  rt::Task<rt::AsyncMutex::Guard> hold_for_change() { return change_lock_.lock(); }

 private:
  rt::Watch<AppSettings>::Sender tx_;
  Receiver rx_;  // kept for life, so every publish takes effect
  rt::AsyncMutex lock_;
  rt::AsyncMutex change_lock_;
};

}  // namespace halvo::desktop::settings
