#pragma once
// 128-bit integers for exact squared-distance comparisons and rounding. __extension__ keeps
// -Wpedantic quiet; use these names rather than spelling __int128.

namespace corv {
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;
}  // namespace corv
