/*
 * Reads the three OS services from shared state and registers them there as shared pointers that
 * own nothing.
 */
#include "context/services.hpp"

namespace halvo::desktop {

namespace {

template <class T>
T* entry(platform::shell::StateRegistry& state) {
  return state.has<std::shared_ptr<T>>() ? state.get<std::shared_ptr<T>>().get() : nullptr;
}

template <class T>
void manage_unowned(platform::shell::StateRegistry& state, T* p) {
  // The aliasing constructor with an empty owner points at p without owning it, so no entry ever
  // deletes a service; a null service is skipped, and entry then yields null.
  if (p) state.manage(std::shared_ptr<T>(std::shared_ptr<void>(), p));
}

}  // namespace

Services services_of(platform::shell::AppHandle& app) {
  auto& s = app.state();
  return Services{entry<platform::shell::GlobalShortcuts>(s), entry<platform::shell::Autostart>(s),
                  entry<platform::shell::Opener>(s)};
}

void manage_services(platform::shell::StateRegistry& state, const Services& services) {
  manage_unowned(state, services.shortcuts);
  manage_unowned(state, services.autostart);
  manage_unowned(state, services.opener);
}

}  // namespace halvo::desktop
