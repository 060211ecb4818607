#pragma once
// The failure text of a std::expected, or "" when it holds a value.

#include <string>

namespace corv::test {

template <class E>
std::string reason(const E& r) {
    return r.has_value() ? std::string() : std::string(r.error());
}

}  // namespace corv::test
