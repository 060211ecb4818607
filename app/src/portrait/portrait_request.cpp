/*
 * Turns the JSON of a portrait request into a typed record, then separately decides whether its
 * values are ones the engine takes. Reading settles keys and types through one declaration table;
 * the contract check compares the values with fixed limits and stops at the first failure. Its
 * result carries on only the hole diameter, the interpretation and the shadow lift, so a request
 * that was merely read has not yet been held to those limits.
 */
#include "portrait/portrait_request.hpp"

#include "common/finite_range.hpp"
#include "common/json.hpp"

#include "common/number_text.hpp"
#include "common/sha256.hpp"
#include "portrait/exact_lengths.hpp"
#include "portrait/portrait_framing.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Null gives the same 0 that the field keeps when the key is absent. The upper limit of 100 is
// left to check_portrait_contract.
std::expected<std::uint8_t, std::string> read_shadow_lift(const json& v, RepeatCursor at) {
    if (json_is_null(v)) return std::uint8_t{0};
    return read_u8(v, at);
}

// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<PortraitRequest, 9> kPortraitRequestDecl{
    "Request",
    {field<&PortraitRequest::schema, read_u32>("schema"),
     field<&PortraitRequest::algorithm, read_string>("algorithm"),
     field<&PortraitRequest::interpretation, read_string>("interpretation"),
     field<&PortraitRequest::subject_kind, read_string>("subjectKind"),
     field<&PortraitRequest::rgb, read_u8_sequence>("rgb"),
     field<&PortraitRequest::source_sha256, read_string>("sourceSha256"),
     field<&PortraitRequest::physical, read_portrait_physical>("physical"),
     field<&PortraitRequest::revision, read_u64>("revision"),
     field<&PortraitRequest::shadow_lift, read_shadow_lift>("shadowLift", false)},
    8};

constexpr std::string_view kPhysicalSentence =
    "Divererara requires a square frame, SS6/SS10, density100%, no axis spacing and valid selected clearance. "
    "Settings retained.";

constexpr double kMinPortraitSide = 10;
constexpr double kMaxPortraitSide = 600;
constexpr double kMaxHoleAllowance = 2;
constexpr double kMinPortraitGap = 0.51;
constexpr double kMaxPortraitGap = 10;
constexpr double kMicroPerPortraitMillimetre = 1000000;

// The stone's nominal diameter when the size and diameter name one the engine takes; 0 otherwise.
double nominal_diameter(const PhysicalSettings& p) {
    // Exact comparison suffices, since 2.8 written in JSON parses to the same double as this
    // literal. SS6 with 2.8 matches neither line and gives 0, which the contract check refuses.
    if (p.size == "SS6" && p.diameter == 2.0) return 2.0;
    if (p.size == "SS10" && p.diameter == 2.8) return 2.8;
    return 0;
}

}  // namespace

std::expected<PortraitRequest, std::string> read_portrait_request(const json& v, RepeatCursor at) {
    return kPortraitRequestDecl.read(v, at);
}

std::expected<std::int64_t, std::string> round_physical_micro(double millimetres) {
    return to_exact_micro(millimetres, kExactPhysicalValueSentences);
}

std::expected<PortraitContract, std::string> check_portrait_contract(const PortraitRequest& request) {
    if (request.schema != kPortraitSchema || request.algorithm != kPortraitAlgorithm ||
        request.rgb.size() != kFrameBytes640 || request.revision >= kPortraitRevisionLimit) {
        return std::unexpected(std::string("Unsupported native portrait contract"));
    }
    if (!is_sha256_hex(request.source_sha256)) {
        return std::unexpected(std::string("Invalid portrait frame identity"));
    }
    if (request.shadow_lift > kMaxShadowLift) {
        std::string text = "Shadow Lift must be in 0..=100, got ";
        append_decimal(text, static_cast<std::uint64_t>(request.shadow_lift));
        return std::unexpected(std::move(text));
    }
    // Parsed only for its refusal: the subject kind itself is dropped and does not enter the
    // contract.
    if (auto kind = parse_subject_kind(request.subject_kind); !kind) return std::unexpected(std::move(kind.error()));
    const PhysicalSettings& p = request.physical;
    const double diameter = nominal_diameter(p);
    // Equality comes first, so the range test on width covers height too, and a NaN side already
    // fails here.
    if (!(p.width == p.height && finite_within(p.width, kMinPortraitSide, kMaxPortraitSide) && diameter != 0 &&
          finite_within(p.hole_extra, 0, kMaxHoleAllowance) && p.density == 100 && p.space_x == 0 && p.space_y == 0 &&
          finite_within(p.gap, kMinPortraitGap, kMaxPortraitGap))) {
        return std::unexpected(std::string(kPhysicalSentence));
    }
    // All four lengths must convert exactly, though only entries 2 and 3 are used afterwards: a
    // gap within range is still refused here if it has too many decimals. For 2.8 and 0.3 the
    // entries are 2800000 and 300000, whose sum 3100000 divides to 3.1.
    std::int64_t micro[4] = {};
    const double values[4] = {p.width, p.gap, diameter, p.hole_extra};
    for (int i = 0; i < 4; ++i) {
        auto m = round_physical_micro(values[i]);
        if (!m) return std::unexpected(std::move(m.error()));
        micro[i] = *m;
    }
    // Checked last, so an unknown interpretation is reported only when everything before it has
    // passed.
    auto interpretation = parse_portrait_interpretation(request.interpretation);
    if (!interpretation) return std::unexpected(std::move(interpretation.error()));
    // Summed in millionths: 2.8 + 0.3 in millimetres is not 3.1.
    return PortraitContract{static_cast<double>(micro[2] + micro[3]) / kMicroPerPortraitMillimetre, *interpretation,
                            request.shadow_lift};
}

}  // namespace corv
