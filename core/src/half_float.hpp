// IEEE 754 half precision, as CBOR's two-byte floats carry it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace driftwire {

// The exact double value of a half-precision float's bits.
inline double half_to_double(std::uint16_t h) noexcept {
  const int exp = (h >> 10) & 0x1f;
  const int mant = h & 0x3ff;
  double v;
  if (exp == 0) {
    v = std::ldexp(mant, -24);
  } else if (exp != 31) {
    v = std::ldexp(mant + 1024, exp - 25);
  } else {
    v = mant == 0 ? std::numeric_limits<double>::infinity()
                  : std::numeric_limits<double>::quiet_NaN();
  }
  return (h & 0x8000) ? -v : v;
}

}  // namespace driftwire
