#pragma once
// File helpers shared by the session sources.
#include <filesystem>
#include <string>

#include "halvo/core/session/outcome.hpp"

namespace halvo::core::session_io {

// The whole file, or the system's error text.
Outcome<std::string> read_text(const std::filesystem::path& path);

}  // namespace halvo::core::session_io
