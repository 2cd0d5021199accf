#pragma once
// The Bluetooth commands: scan, connect, disconnect and the link state, with the usage events
// of scanning and connecting.
#include <string>

#include "halvo/platform/shell/app_handle.hpp"
#include "halvo/platform/shell/ipc.hpp"

namespace halvo::desktop::bluetooth {

using platform::shell::AppHandle;
using platform::shell::Reply;
using platform::shell::Task;

Task<Reply> scan_devices(AppHandle& app);
Task<Reply> connect_device(AppHandle& app, std::string address, std::string name);
Task<Reply> disconnect_device(AppHandle& app);
Task<Reply> get_ble_state(AppHandle& app);

}  // namespace halvo::desktop::bluetooth
