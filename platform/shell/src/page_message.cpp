/*
 * Turns the JSON text a page sends into a PageMessage, and formats the reply text sent back.
 * decode_page_message parses strictly. When that throws, refuse_unparsed runs a tolerant SAX pass
 * with Salvage, so the refusal can still carry the id and the command name; a lone surrogate
 * inside one argument is reported as that argument's InvalidArgs error. A parsed message must be
 * an object with a string "cmd". Its payload is either "bytes", a list of numbers from 0 to 255,
 * or the raw "args" value. page_reply_text wraps a Reply together with the echoed id.
 */
#include "halvo/platform/shell/page_message.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace halvo::platform::shell {

namespace {

using Json = rt::json::Value;

// Refusals here that are not tied to one argument share this prefix.
std::string unreadable(std::string_view detail) { return fmt::format("unreadable page call: {}", detail); }

// Reads as much of a message that does not parse as it can: the id and the name (both are
// written before the arguments), and where the reading stopped.
class Salvage : public nlohmann::json_sax<Json> {
 public:
  // Kept as JSON text: an integer in decimal, a float in its raw written form, a string re-dumped
  // with its quotes, so the string "7" stays distinct from the number 7 when echoed.
  std::optional<std::string> id;
  // Unquoted value of the top-level "cmd", set only when it is a string.
  std::optional<std::string> name;
  // The parser's message with its bracketed prefix removed; it stays empty when the tolerant pass
  // reads to the end.
  std::optional<std::string> error;
  // Last token read before the break; surrogate_escape searches it for the offending escape.
  std::string error_token;
  std::vector<std::string> error_path;  // keys and indices down to the value that broke
  bool error_in_key = false;            // the break was in a key, not a value

  // Null, booleans and binary still advance the position, but since they pass nullopt they never
  // become the id.
  bool null() override { return value(std::nullopt); }
  bool boolean(bool) override { return value(std::nullopt); }
  bool number_integer(number_integer_t v) override { return value(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& raw) override { return value(raw); }
  // A string under "cmd" becomes the name, and the same string goes on, quoted, as a candidate id.
  bool string(string_t& v) override {
    if (top_key("cmd")) name = v;
    return value(rt::json::dump(Json(v)));
  }
  bool binary(binary_t&) override { return value(std::nullopt); }
  bool start_object(std::size_t) override {
    // A new object waits for its first key; its index is unused.
    frames_.push_back({true, {}, 0, true});
    return true;
  }
  bool key(string_t& k) override {
    // Once a key is read, a break now counts as inside that key's value.
    frames_.back().key = k;
    frames_.back().awaiting_key = false;
    return true;
  }
  bool end_object() override { return end(); }
  bool start_array(std::size_t) override {
    // An array counts its elements from 0, so error_path can name the position that broke.
    frames_.push_back({false, {}, 0, false});
    return true;
  }
  bool end_array() override { return end(); }
  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) override {
    std::string msg = ex.what();
    // Drops everything up to the first "] ", the library's bracketed error prefix, leaving the
    // readable message.
    if (auto p = msg.find("] "); p != std::string::npos) msg = msg.substr(p + 2);
    error = msg;
    error_token = last_token;
    for (const Frame& f : frames_) error_path.push_back(f.object ? f.key : std::to_string(f.index));
    error_in_key = !frames_.empty() && frames_.back().awaiting_key;
    return false;
  }

 private:
  struct Frame {
    bool object;
    std::string key;
    std::size_t index;
    bool awaiting_key;
  };
  // True only directly inside the outermost object under key k, so a nested "id" or "cmd" is
  // ignored.
  bool top_key(std::string_view k) const { return frames_.size() == 1 && frames_[0].object && frames_[0].key == k; }
  // A scalar: the id when it stands under the top-level "id".
  bool value(std::optional<std::string> text) {
    if (top_key("id") && text) id = std::move(text);
    return after_value();
  }
  // A closed container counts as one value of its parent, so the parent's index or key state
  // advances just as after a scalar.
  bool end() {
    frames_.pop_back();
    return after_value();
  }
  // In an object the next token must be a key again; in an array the next element takes the
  // following index.
  bool after_value() {
    if (!frames_.empty()) {
      if (frames_.back().object) frames_.back().awaiting_key = true;
      else ++frames_.back().index;
    }
    return true;
  }
  std::vector<Frame> frames_;
};

// The escape of the lone surrogate in what the reader last read ("\ud800"), or empty.
std::string surrogate_escape(std::string_view token) {
  std::string found;
  for (std::size_t i = 0; i + 6 <= token.size(); ++i) {
    if (token[i] != '\\' || (token[i + 1] != 'u' && token[i + 1] != 'U')) continue;
    const std::string hex(token.substr(i + 2, 4));
    char* end = nullptr;
    const unsigned long cp = std::strtoul(hex.c_str(), &end, 16);
    if (end == hex.c_str() + 4 && cp >= 0xD800 && cp <= 0xDFFF) found = std::string(token.substr(i, 6));
  }
  return found;
}

// Runs only after strict parsing has failed. The SAX result is discarded because Salvage keeps
// what is needed, and strict_error covers inputs the tolerant pass reads to the end.
PageMessage refuse_unparsed(std::string_view text, const std::string& strict_error) {
  Salvage s;
  (void)Json::sax_parse(text.begin(), text.end(), &s, nlohmann::json::input_format_t::json, true);
  PageMessage m;
  m.id = s.id;
  if (s.name) m.name = *s.name;
  // A surrogate break is recognised only by the word "surrogate" in the parser's message.
  const bool surrogate = s.error && s.error->find("surrogate") != std::string::npos;
  // A lone surrogate in the value of one argument: the calling convention's argument error.
  if (surrogate && s.name && !s.error_in_key && s.error_path.size() >= 2 && s.error_path[0] == "args") {
    // When no escape is found, the message is built without it and without the space before it.
    std::string escape = surrogate_escape(s.error_token);
    m.refusal = InvalidArgs(*s.name, s.error_path[1],
                            fmt::format("the text holds a lone UTF-16 surrogate{}{}, which is no character; it is "
                                        "refused, not replaced",
                                        escape.empty() ? "" : " ", escape))
                    .what();
  } else if (surrogate) {
    // A lone surrogate anywhere else, such as in a key or in "cmd", gets the general wording.
    m.refusal = unreadable("a text holds a lone UTF-16 surrogate, which is no character");
  } else {
    // Falls back to the strict parser's message when the tolerant pass recorded no error.
    m.refusal = unreadable(s.error ? *s.error : strict_error);
  }
  return m;
}

}  // namespace

// Bad input is reported in m.refusal. The checks run in order, object then "cmd" then payload, so
// a refusal for a bad payload still carries the id and the name.
PageMessage decode_page_message(std::string_view text) {
  Json msg;
  try {
    msg = rt::json::parse_strict(text);
  } catch (const rt::json::DecodeError& e) {
    return refuse_unparsed(text, e.what());
  }
  PageMessage m;
  if (!msg.is_object()) {
    m.refusal = unreadable("the message is not a JSON object");
    return m;
  }
  // Only a number or string id is kept, as dumped JSON text for page_reply_text to splice in; any
  // other id leaves it empty.
  if (auto id = msg.find("id"); id != msg.end() && (id->is_number() || id->is_string())) m.id = rt::json::dump(*id);
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) {
    m.refusal = unreadable("`cmd` must be the name of a command, as a text");
    return m;
  }
  m.name = cmd->get<std::string>();
  // "bytes" takes precedence, and "args" is then ignored.
  if (auto b = msg.find("bytes"); b != msg.end()) {
    Bytes bytes;
    bool ok = b->is_array();
    if (ok) {
      for (const auto& x : *b) {
        // Negative numbers and floats fail is_number_unsigned, so [1, 256] and [1.5] are both
        // refused.
        ok = x.is_number_unsigned() && x.get<std::uint64_t>() <= 255;
        if (!ok) break;
        bytes.push_back(static_cast<std::uint8_t>(x.get<std::uint64_t>()));
      }
    }
    if (!ok) {
      m.refusal = unreadable("`bytes` must be a list of numbers from 0 to 255");
      return m;
    }
    m.payload = std::move(bytes);
  } else if (auto a = msg.find("args"); a != msg.end()) {
    // Without "args" the payload keeps its default.
    m.payload = *a;
  }
  return m;
}

// The id is already JSON text and goes in as is; a missing id becomes null. With id 7 and an ok
// reply this gives {"id":7,"reply":{"ok":true,"value":...}}. The doubled braces are fmt escapes.
std::string page_reply_text(const std::optional<std::string>& id, const Reply& reply) {
  return fmt::format(R"({{"id":{},"reply":{{"ok":{},"value":{}}}}})", id ? *id : "null", reply.ok() ? "true" : "false",
                     reply.json_text());
}

}  // namespace halvo::platform::shell
