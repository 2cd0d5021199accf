// Stand-ins until the settings read and reset are written; each answers as an unknown command would.
#include "commands/decode.hpp"
#include "settings/commands.hpp"

namespace halvo::desktop {

namespace settings {
commands::Task<commands::Reply> get_app_settings(commands::AppHandle&) {
  co_return commands::Reply::error("Command get_app_settings not found");
}
commands::Task<commands::Reply> reset_app_data(commands::AppHandle&) {
  co_return commands::Reply::error("Command reset_app_data not found");
}
}  // namespace settings

}  // namespace halvo::desktop
