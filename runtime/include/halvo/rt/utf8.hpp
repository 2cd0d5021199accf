#pragma once
// Text: UTF-8 validity, Unicode white space, ASCII case.
#include <string>
#include <string_view>

namespace halvo::rt {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view s);

// Removes Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// The ASCII letters lower-cased, every other byte as it is.
std::string ascii_lower(std::string_view s);
// Equal when ASCII letters are compared without their case.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace halvo::rt
