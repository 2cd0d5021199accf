#pragma once
// Float-to-integer conversions that never invoke undefined behaviour: NaN gives 0, values out
// of range give the nearest bound, the fraction is truncated toward zero.
#include <cmath>
#include <limits>
#include <type_traits>

namespace halvo::rt {

template <class Int>
constexpr Int saturating_cast(double v) {
  static_assert(std::is_integral_v<Int>);
  if (std::isnan(v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  // max() may not be representable; 2^bits is, and anything >= it saturates.
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi_excl) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

}  // namespace halvo::rt
