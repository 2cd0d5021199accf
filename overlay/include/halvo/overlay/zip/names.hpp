#pragma once
// Entry names: decoding and the rule for joining them to a destination folder.
#include <string>
#include <string_view>

namespace halvo::overlay::zip {

// Code page 437 (the zip default when flag bit 11 is clear) to UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

struct EntryPath {
  bool ok = false;
  std::string path;    // relative, "/"-separated, no empty or "." parts (ok only)
  std::string reason;  // why the name is refused (not ok only)
};

// An entry name may be joined to a destination when, with "\" read as "/", it is not empty,
// does not begin with "/", has no drive prefix ("C:"), no ".." part, and no NUL or other control
// character. Empty and "." parts are dropped, so "./" gives the empty path (the destination).
EntryPath safe_entry_path(std::string_view name);

}  // namespace halvo::overlay::zip
