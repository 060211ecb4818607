/*
 * Reports a broken property and aborts, and tests the form of refusal sentences.
 */
#include "fuzz_targets.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/utf8_text.hpp"

namespace corv::fuzz {

void fuzz_fail(std::string_view target, std::string_view property) {
    // The views may lack a terminating null, so each is printed with its length.
    std::fprintf(stderr, "fuzz target %.*s: property broken: %.*s\n", static_cast<int>(target.size()),
                 target.data(), static_cast<int>(property.size()), property.data());
    std::fflush(stderr);
    std::abort();
}

bool is_one_sentence(std::string_view text) {
    return !text.empty() && !find_utf8_fault(text) && text.find_first_of("\r\n") == std::string_view::npos;
}

bool says_where(std::string_view text) {
    // Searches from the end, so an earlier " at line " inside the message doesn't count.
    const auto at = text.rfind(" at line ");
    return at != std::string_view::npos && text.find(" column ", at) != std::string_view::npos;
}

}  // namespace corv::fuzz
