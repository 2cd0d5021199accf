/*
 * Starts the latest-value channel at the defaults; load and update each hold one lock across the
 * file step and the publish, so two of them never interleave.
 */
#include "settings/manager.hpp"

#include "settings/storage.hpp"

namespace halvo::desktop::settings {

SettingsManager::SettingsManager() {
  auto [tx, rx] = rt::Watch<AppSettings>::channel(AppSettings{});
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

rt::Task<void> SettingsManager::load() {
  auto guard = co_await lock_.lock();
  tx_.send(load_app_settings());
}

rt::Task<AppSettings> SettingsManager::update(AppSettings next) {
  auto guard = co_await lock_.lock();
  save_app_settings(next);
  tx_.send(next);
  co_return next;
}

}  // namespace halvo::desktop::settings
