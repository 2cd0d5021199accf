#pragma once
#include <string>
#include <string_view>

namespace halvo::rt {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view s);

}  // namespace halvo::rt
