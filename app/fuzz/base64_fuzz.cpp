// The strict base64 decoder: the scalar path and every bulk kernel this processor runs give the
// same bytes or the same failure sentence, through every entry point; an accepted text is the
// canonical encoding of what it decodes to. Besides the input as a text, the input's bytes are
// encoded and one character changed, so that long, nearly valid texts reach the bulk kernels.

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "common/bulk_base64.hpp"
#include "fuzz_targets.hpp"

namespace corv::fuzz {

namespace {
constexpr std::string_view kName = "base64";

void check(bool holds, std::string_view property) { fuzz_check(holds, kName, property); }

using base64_kernels::Kernel;

void check_text(std::string_view text) {
    const std::size_t room = base64_decoded_length(text);
    auto reference = decode_base64_strict(text);
    auto checked = check_base64_strict(text);
    check(reference.has_value() == checked.has_value(), "decode and check agree on acceptance");
    if (reference.has_value()) {
        check(*checked == reference->size(), "check gives the decoded length");
        check(reference->size() <= room, "the decoded length fits the room asked for");
        check(encode_base64(*reference) == text, "an accepted text is the canonical encoding");
    } else {
        check(checked.error() == reference.error(), "decode and check give the same sentence");
    }

    for (const Kernel kernel : {Kernel::scalar, Kernel::ssse3, Kernel::avx2}) {
        if (!base64_kernels::supported(kernel)) continue;
        // One spare byte past the room, which no decode may touch.
        std::vector<std::uint8_t> out(room + 1, 0xA5);
        auto decoded = base64_kernels::decode_into_with(kernel, text, out.data());
        auto kernel_checked = base64_kernels::check_with(kernel, text);
        check(out[room] == 0xA5, "no kernel writes past the decoded length");
        check(decoded.has_value() == reference.has_value(), "every kernel agrees on acceptance");
        check(kernel_checked.has_value() == reference.has_value(), "every kernel's check agrees on acceptance");
        if (reference.has_value()) {
            check(*decoded == reference->size() && *kernel_checked == reference->size(),
                  "every kernel gives the same length");
            check(std::equal(reference->begin(), reference->end(), out.begin()), "every kernel gives the same bytes");
        } else {
            check(decoded.error() == reference.error(), "every kernel gives the same sentence");
            check(kernel_checked.error() == reference.error(), "every kernel's check gives the same sentence");
        }
    }

    std::vector<std::uint8_t> appended = {1, 2, 3};
    auto append = decode_base64_strict_append(text, appended);
    check(append.has_value() == reference.has_value(), "append agrees on acceptance");
    if (reference.has_value()) {
        check(appended.size() == 3 + reference->size() &&
                  std::equal(reference->begin(), reference->end(), appended.begin() + 3),
              "append adds the decoded bytes");
    } else {
        check(append.error() == reference.error(), "append gives the same sentence");
        check(appended == std::vector<std::uint8_t>{1, 2, 3}, "a failed append keeps the former contents");
    }
}
}  // namespace

void base64_target(Input input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    check_text(text);

    // The input as bytes: the encoding decodes back to them on every path.
    std::string encoded = encode_base64(input);
    check(encoded.size() == base64_encoded_length(input.size()), "the encoded length");
    std::string appended = "data:,";
    append_base64(appended, input);
    check(appended.substr(6) == encoded && encode_base64_string(input) == encoded, "every encoder writes the same text");
    check_text(encoded);

    // One character changed, at a place and to a byte the input chooses.
    if (input.size() >= 3 && !encoded.empty()) {
        const std::size_t at = (std::size_t{input[0]} << 8 | input[1]) % encoded.size();
        encoded[at] = static_cast<char>(input[2]);
        check_text(encoded);
    }
}

}  // namespace corv::fuzz
