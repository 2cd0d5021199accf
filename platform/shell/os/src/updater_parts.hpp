#pragma once
// The updater's files share this: the fetch (updater_fetch.cpp) checks the build's key before
// it asks the endpoint, the signature (updater_signature.cpp) and the version order
// (updater_version.cpp) cut texts the same way.
#include <string>
#include <string_view>
#include <vector>

#include "halvo/platform/shell/result.hpp"

namespace halvo::platform::shell::updater_parts {

inline constexpr std::string_view UPDATER_LOG_TARGET = "halvo_shell::updater";

// `s` cut at every `sep`; empty pieces kept.
std::vector<std::string_view> split(std::string_view s, char sep);

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

// The minisign public key in any of its three forms (see verify_minisign).
Result<PublicKey> parse_public_key(std::string_view text);

}  // namespace halvo::platform::shell::updater_parts
