// The exact inspection of a cutting SVG's circles, read from a request of decimal texts: the two
// ways it computes (128-bit integers where products provably fit, big integers always) come to the
// same verdict, findings and refusal; a refusal is one sentence of valid UTF-8.

#include <string>
#include <string_view>

#include "common/typed_reader.hpp"
#include "common/utf8_text.hpp"
#include "export/svg_decimal_check.hpp"
#include "fuzz_targets.hpp"

namespace corv::fuzz {

namespace {
constexpr std::string_view kName = "svg_decimal";

void check(bool holds, std::string_view property) { fuzz_check(holds, kName, property); }
}  // namespace

void svg_decimal_target(Input input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    auto request = read_record_text(text, [](const nlohmann::json& v, RepeatCursor at) {
        return read_svg_decimal_request(v, at);
    });
    if (!request) {
        check(is_one_sentence(request.error()), "a refused request gets one sentence");
        return;
    }
    auto fast = inspect_svg_decimal_r19(*request);
    auto big = inspect_svg_decimal_r19(*request, InspectionArithmetic::big_integers);
    check(fast.has_value() == big.has_value(), "both arithmetics agree on refusal");
    if (!fast) {
        check(fast.error() == big.error(), "both arithmetics refuse with the same sentence");
        check(is_one_sentence(fast.error()), "a refusal is one sentence");
        return;
    }
    check(write_svg_decimal_inspection(*fast) == write_svg_decimal_inspection(*big),
          "both arithmetics give the same verdict and findings");
    check(fast->pass == (fast->out_of_bounds.empty() && fast->collisions.empty()),
          "a pass has no findings and a failure has one");
}

}  // namespace corv::fuzz
