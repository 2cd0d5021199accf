#pragma once
// Former name of halvo/rt/deadline.hpp, kept for the code that still includes it.
#include "halvo/rt/deadline.hpp"
