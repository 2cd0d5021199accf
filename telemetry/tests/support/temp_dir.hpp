#pragma once
#include "halvo/rt/testing.hpp"
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace halvo::telemetry::testing {

using halvo::rt::TempDir;

}  // namespace halvo::telemetry::testing
