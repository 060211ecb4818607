#pragma once
// A fallible step returns std::expected<T, std::string> whose error is the exact failure sentence;
// `return fail("...")` is how a step gives its sentence.

#include <expected>
#include <string>
#include <string_view>

namespace corv {

inline std::unexpected<std::string> fail(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

}  // namespace corv
