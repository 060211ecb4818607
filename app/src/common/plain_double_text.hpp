#pragma once
// The number text of the typed readers' failure reasons ("floating point `3.0`"): the shortest digits
// that read back to the same double, written positionally (never with an exponent), with ".0" added
// when no decimal point would otherwise appear. 1e21 reads "1000000000000000000000.0", 1e-7 reads
// "0.0000001", -0.0 reads "-0.0". Non-finite values read "inf", "-inf" and "NaN" (the JSON reader
// never yields them).

#include <string>

namespace corv {

std::string plain_shortest_double_text(double x);
void append_plain_shortest_double_text(std::string& out, double x);

}  // namespace corv
