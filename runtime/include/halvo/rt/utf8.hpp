#pragma once
// Text: UTF-8 validity, Unicode and ASCII white space, ASCII case.
#include <string>
#include <string_view>

namespace halvo::rt {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view s);

// Removes Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
// Removes ASCII white space (space, \t, \n, \v, \f, \r) from both ends, whatever the locale.
std::string_view trim_ascii_space(std::string_view text);

// The ASCII letters lower-cased, every other byte as it is; one byte either way.
std::string ascii_lower(std::string_view s);
char ascii_lower(char c);
char ascii_upper(char c);
// Equal when ASCII letters are compared without their case.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace halvo::rt
