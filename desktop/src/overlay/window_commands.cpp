#include "overlay/window_commands.hpp"

#include <cstdint>

#include "halvo/platform/shell/app_handle.hpp"
#include "overlay/state.hpp"
#include "overlay/window.hpp"

namespace halvo::desktop::overlay {

namespace shell = platform::shell;
using shell::Call;
using shell::Reply;

namespace {

Reply size_reply(const OverlaySize& s) { return Reply::json(to_json(s)); }

rt::Task<Reply> is_overlay_visible(Call call) {
  shell::WindowPtr w = call.app() ? call.app()->window(OVERLAY_WINDOW_LABEL) : nullptr;
  if (!w) co_return Reply::error("Overlay window not found");
  auto visible = w->is_visible();
  if (!visible.ok()) co_return Reply::error("Failed to read visibility: " + visible.error());
  co_return Reply::json(rt::json::Value(visible.value()));
}

rt::Task<Reply> reload_desktop_overlay(Call call) {
  if (!call.app()) co_return Reply::error("Overlay window not found");
  auto st = reload_overlay_window(*call.app());
  co_return st.ok() ? Reply::null() : Reply::error(st.error());
}

rt::Task<Reply> get_overlay_size(Call) { co_return size_reply(overlay_size_of(load_overlay_state())); }

rt::Task<Reply> set_overlay_size(Call call) {
  auto width = call.arg<std::uint32_t>("width");
  auto height = call.arg<std::uint32_t>("height");
  co_return size_reply(resize_overlay_window(*call.app(), width, height));
}

rt::Task<Reply> reset_overlay_size(Call call) { co_return size_reply(reset_overlay_window(*call.app())); }

rt::Task<Reply> toggle_overlay(Call call) {
  if (!call.app()) co_return Reply::error("Overlay window not found");
  auto shown = co_await toggle_overlay_window(*call.app());
  if (!shown.ok()) co_return Reply::error(shown.error());
  co_return Reply::json(rt::json::Value(shown.value()));
}

}  // namespace

void add_window_commands(shell::Router& router) {
  router.add("is_overlay_visible", is_overlay_visible);
  router.add("reload_desktop_overlay", reload_desktop_overlay);
  router.add("get_overlay_size", get_overlay_size);
  router.add("set_overlay_size", set_overlay_size);
  router.add("reset_overlay_size", reset_overlay_size);
  router.add("toggle_overlay", toggle_overlay);
}

}  // namespace halvo::desktop::overlay
