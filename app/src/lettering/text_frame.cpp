/*
 * Judges a laid-out text block against the stone size and the design frame. check_text_frame first
 * holds the request to its contract, which bounds every number used later, and then tests line
 * height, line position and, for "full" requests, the border pixels. The first test that refuses
 * decides the sentence shown. A request outside the contract and a cancelled run come back as
 * errors, while a refusal is an ordinary result.
 */
#include "lettering/text_frame.hpp"

#include <array>
#include <cmath>

#include "common/json.hpp"

#include "common/finite_range.hpp"
#include "common/physical_settings.hpp"
#include "common/utf8_text.hpp"
#include "lettering/lettering_measure.hpp"
#include "lettering/lettering_vocabularies.hpp"

namespace corv {

namespace {

using FrameRequest = TextFrameRequest;
// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<FrameRequest, 9> kTextFrameRequestDecl{
    "Request",
    {field<&FrameRequest::schema, read_u32>(kTextFrameRequestKeys[0]),
     field<&FrameRequest::algorithm, read_string>(kTextFrameRequestKeys[1]),
     field<&FrameRequest::operation, read_string>(kTextFrameRequestKeys[2], false),
     field<&FrameRequest::physical, read_sized_physical>(kTextFrameRequestKeys[3]),
     field<&FrameRequest::spec, read_frame_spec>(kTextFrameRequestKeys[4]),
     field<&FrameRequest::boxes, read_line_boxes>(kTextFrameRequestKeys[5]),
     field<&FrameRequest::width, read_u64>(kTextFrameRequestKeys[6]),
     field<&FrameRequest::height, read_u64>(kTextFrameRequestKeys[7]),
     field<&FrameRequest::edge_alpha, read_u8_sequence>(kTextFrameRequestKeys[8])}};

constexpr std::size_t kMaxFrameLines = 4;
constexpr std::uint64_t kMinCanvasPixels = 2;
constexpr std::uint64_t kMaxCanvasPixels = 1601;
constexpr std::size_t kMaxFontIdBytes = 80;
constexpr std::size_t kMaxSizeNameBytes = 32;
constexpr std::size_t kMaxLineUnits = 100;
constexpr double kMaxBoxMagnitude = 100'000;

// Script faces whose hairlines need a taller line: four stone pitches instead of three.
constexpr std::array<std::string_view, 4> kThinScriptFonts = {"pacifico", "greatvibes", "dancingscript",
                                                              "cormorantgaramond"};

constexpr std::string_view kTooSmallHead = "Text is too small to reproduce clearly using ";
constexpr std::string_view kTooSmallTail =
    " at this design size. Try increasing the text size, simplifying the font, or making a larger design.";
constexpr std::string_view kOutsideFrame =
    "Text extends outside the design area. Move it inward, shorten it, or reduce its width.";
constexpr std::string_view kTouchesEdge =
    "Text reaches the design edge. Move it inward or reduce its width before applying.";

// inside_frame depends on these bounds: a NaN would pass its checks, because every comparison with
// NaN is false.
bool spec_in_contract(const FrameSpec& s) {
    return finite_within(s.x, -600, 1200) && finite_within(s.y, -600, 1200) && finite_within(s.co, -1, 1) &&
           finite_within(s.si, -1, 1);
}

bool box_in_contract(const LineBox& b) {
    // The length is counted in UTF-16 units, so a character outside the basic plane, such as most
    // emoji, counts as two.
    if (utf16_length(b.text) > kMaxLineUnits) return false;
    for (double value : {b.ink_height, b.left, b.right, b.top, b.bottom}) {
        if (!finite_within(value, -kMaxBoxMagnitude, kMaxBoxMagnitude)) return false;
    }
    return true;
}

bool request_in_contract(const TextFrameRequest& r) {
    if (r.schema != 1 || r.algorithm != kTextFrameAlgorithm) return false;
    const bool full = r.operation == "full";
    if (!full && r.operation != "logical") return false;
    if (r.boxes.empty() || r.boxes.size() > kMaxFrameLines) return false;
    if (r.width < kMinCanvasPixels || r.width > kMaxCanvasPixels || r.height < kMinCanvasPixels ||
        r.height > kMaxCanvasPixels) {
        return false;
    }
    // The border has one value per column for top and bottom and one per row for left and right,
    // so corners are counted twice: a 10 by 6 canvas needs 2 * (10 + 6) = 32. The range check
    // above comes first, so the sum cannot wrap.
    const std::uint64_t border = 2 * (r.width + r.height);
    // A "logical" request must leave the border empty; sending pixels with it breaks the contract.
    if (full ? r.edge_alpha.size() != border : !r.edge_alpha.empty()) return false;
    if (r.spec.font.empty() || r.spec.font.size() > kMaxFontIdBytes) return false;
    if (r.physical.size.empty() || r.physical.size.size() > kMaxSizeNameBytes) return false;
    if (!frame_physical_in_range(r.physical) || !spec_in_contract(r.spec)) return false;
    for (const LineBox& box : r.boxes) {
        if (!box_in_contract(box)) return false;
    }
    return true;
}

// Tests only the four corners, which is enough because the frame is a rectangle: if the corners of
// a turned box are inside, so is the rest of it. Points exactly on the frame's edge count as
// inside.
bool inside_frame(const LineBox& box, const FrameSpec& s, const PhysicalSettings& p) {
    const std::array<std::array<double, 2>, 4> corners = {
        {{box.left, box.top}, {box.right, box.top}, {box.right, box.bottom}, {box.left, box.bottom}}};
    for (const auto& [u, v] : corners) {
        // The corner is turned by `co` and `si` and then moved to the text's position. With x 100,
        // y 50, co 0 and si 1, the corner (10, 4) lands at x = 100 + 0 - 4 = 96 and y = 50 + 10 +
        // 0 = 60.
        const double x = s.x + u * s.co - v * s.si;
        const double y = s.y + u * s.si + v * s.co;
        if (x < 0 || x > p.width || y < 0 || y > p.height) return false;
    }
    return true;
}

nlohmann::json verdict(bool thin) { return nlohmann::json{{"pass", true}, {"thin", thin}}; }

nlohmann::json refusal(bool thin, std::string sentence) {
    return nlohmann::json{{"pass", false}, {"refusal", std::move(sentence)}, {"thin", thin}};
}

}  // namespace

std::expected<TextFrameRequest, std::string> read_text_frame_request(const nlohmann::json& v, RepeatCursor at) {
    return kTextFrameRequestDecl.read(v, at);
}

std::expected<nlohmann::json, std::string> check_text_frame(const TextFrameRequest& request, const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return std::unexpected(std::string(kTextFrameCancelled));
    if (!request_in_contract(request)) return std::unexpected(std::string(kTextFrameContract));

    bool thin = false;
    for (std::string_view font : kThinScriptFonts) thin = thin || request.spec.font == font;
    const double threshold = thin ? 4 : 3;
    const PhysicalSettings& p = request.physical;
    const double pitch = stone_pitch(p.diameter, p.hole_extra, p.gap, p.density);

    for (const LineBox& box : request.boxes) {
        // Lines without a visible character skip this test but still have to lie inside the frame.
        // The comparison is strict: at a pitch of 2.5 an ordinary font needs 7.5, so an ink height
        // of 7.5 passes and 7.4 is refused.
        if (has_visible_character(box.text) && threshold * pitch > box.ink_height) {
            return refusal(thin, std::string(kTooSmallHead) + p.size + std::string(kTooSmallTail));
        }
    }
    // This is a second pass over the lines, so a too-small line anywhere is reported before a line
    // that leaves the frame, even if the latter comes first.
    for (const LineBox& box : request.boxes) {
        if (is_cancelled(cancel)) return std::unexpected(std::string(kTextFrameCancelled));
        if (!inside_frame(box, request.spec, p)) return refusal(thin, std::string(kOutsideFrame));
    }
    if (request.operation == "full") {
        for (std::uint8_t alpha : request.edge_alpha) {
            // Even the faintest pixel, alpha 1, counts as touching the edge.
            if (alpha != 0) return refusal(thin, std::string(kTouchesEdge));
        }
    }
    if (is_cancelled(cancel)) return std::unexpected(std::string(kTextFrameCancelled));
    return verdict(thin);
}

}  // namespace corv
