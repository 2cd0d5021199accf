#pragma once
// The texts of the bridge between a page and the shell. A call arrives as
//   {"id":<id>,"cmd":"<name>","args":{...}}   or   {"id":<id>,"cmd":"<name>","bytes":[0..255,...]}
// and its answer goes back as {"id":<id>,"reply":{"ok":<bool>,"value":<JSON>}}.
// Every message gets one answer: one that cannot run is answered with the reason, under its id
// when the id can still be read. Text is never repaired: a lone UTF-16 surrogate ("\ud800")
// names no character, so the call is refused instead of running with a changed text.
#include <optional>
#include <string>
#include <string_view>

#include "halvo/platform/shell/ipc.hpp"

namespace halvo::platform::shell {

struct PageMessage {
  // The call id as JSON text ("7"); none when it could not be read (the answer reaches nobody).
  std::optional<std::string> id;
  std::string name;
  Payload payload = rt::json::Value::object();
  // Set when the call cannot run: the error text it is answered with.
  std::optional<std::string> refusal;
};

// Never throws.
PageMessage decode_page_message(std::string_view text);

// The answer text for the call `id` (JSON text; none gives null).
std::string page_reply_text(const std::optional<std::string>& id, const Reply& reply);

}  // namespace halvo::platform::shell
