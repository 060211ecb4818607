/*
 * Computes how a cropped, scaled and rotated source image lands in a design area, and plans new
 * framing options around the measured content. Planning turns a padded box or the whole image into
 * crop percentages, checks the limits, then runs the same projection to see whether the window
 * stays inside the design. Lengths pass through three spaces: source pixels, raster pixels and
 * design millimetres. Nothing is kept between calls, and the caller's options are copied before
 * they are changed.
 */
#include "artwork/framing_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/exact_trig.hpp"
#include "common/finite_fields.hpp"
#include "common/json_access.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr const char* kPaddingRange = "Choose padding from0 to20 percent.";
constexpr const char* kDesignDimensions = "Unsupported framing design dimensions";
constexpr const char* kEmptyWindow = "Unsupported empty framing source window";
constexpr const char* kPaddingBeyondPixels =
    "Requested padding extends beyond the original pixels. Reduce padding; nothing will be silently clamped. "
    "The existing Scale control can leave space around edge artwork.";
// Appended to a side label such as "Left margin", which is why it starts with a space.
constexpr const char* kCropSuffix =
    " exceeds the supported0\u201345% crop-side range. Use manual framing or a separately prepared source; "
    "the suggestion was not clamped.";
constexpr const char* kScaleRange = "The required scale exceeds the supported10\u2013200% range. Nothing was clamped.";
constexpr const char* kNarrowDesign =
    "This very narrow design area exceeds the aspect-ratio precision supported by the existing image renderer. "
    "Use a less extreme design area; nothing was stretched.";
constexpr const char* kWindowOutside =
    "The proposed source window would leave the design area. Choose Fit Within or cancel and adjust the existing "
    "position/rotation controls.";

// JSON has no NaN or infinity, so a coordinate that is not finite is written as null.
json box_value(const FramingBox& box) {
    return json{{"x", finite_or_null(box.x)},
                {"y", finite_or_null(box.y)},
                {"width", finite_or_null(box.width)},
                {"height", finite_or_null(box.height)}};
}

json window_pixels(const FramingBox& rectangle) {
    return json{{"width", finite_or_null(rectangle.width)}, {"height", finite_or_null(rectangle.height)}};
}

// A box in design millimetres; clipped means that it reaches past the design area by more than the
// tolerance.
struct ProjectedBox {
    FramingBox box;
    bool clipped = false;
};

// The least and greatest of the values taken along one axis, leaving out NaN.
struct AxisExtent {
    // The inverted infinities let the first value taken replace both bounds. The separate flag
    // tells an empty extent apart, which would otherwise report an infinite start.
    double least = std::numeric_limits<double>::infinity();
    double greatest = -std::numeric_limits<double>::infinity();
    bool any = false;

    void take(double v) {
        if (std::isnan(v)) return;
        least = std::min(least, v);
        greatest = std::max(greatest, v);
        any = true;
    }
    // The start and the length of the extent; NaN for both when every value was NaN.
    double start() const { return any ? least : std::numeric_limits<double>::quiet_NaN(); }
    double length() const { return any ? greatest - least : std::numeric_limits<double>::quiet_NaN(); }
};

json projected_value(const ProjectedBox& p) {
    json v = box_value(p.box);
    v["clipped"] = p.clipped;
    return v;
}

// Maps a source-pixel box into the design: measure it from the centre of the crop window, scale to
// raster pixels, rotate, convert to millimetres, then move to the design centre plus offset. The
// result is the upright rectangle around the rotated box. Options are read in a fixed order, and
// the first bad one decides the error.
std::expected<ProjectedBox, std::string> project_box(const FramingBox& box, double source_width,
                                                     double source_height, const json& options) {
    const auto crop_lr = read_framing_pair(options, "cropL", "cropR");
    if (!crop_lr) return std::unexpected(crop_lr.error());
    const auto [crop_l, crop_r] = *crop_lr;
    const auto crop_tb = read_framing_pair(options, "cropT", "cropB");
    if (!crop_tb) return std::unexpected(crop_tb.error());
    const auto [crop_t, crop_b] = *crop_tb;

    const double w = source_width;
    const double h = source_height;
    // Size of the window left after cropping: a 1000 pixel width with 10 percent off the left and
    // 15 off the right leaves 750.
    const double sw = (1.0 - (crop_l + crop_r) / 100.0) * w;
    const double sh = (1.0 - (crop_t + crop_b) / 100.0) * h;
    // Written as negated comparisons so that NaN is refused too. Crops adding up to 100 percent
    // leave a zero side and end here, before the divisions below.
    if (!(w > 0) || !(h > 0) || !(sw > 0) || !(sh > 0)) return std::unexpected(kEmptyWindow);

    auto raster = framing_raster_size(options);
    if (!raster) return std::unexpected(raster.error());
    const auto [rw, rh] = *raster;
    auto scale = read_framing_number(options, "scale");
    if (!scale) return std::unexpected(scale.error());
    // Raster pixels per source pixel. The smaller ratio fits the whole window at scale 100 without
    // stretching; ratios of 2 and 1.5 at scale 50 give 0.75.
    const double k = std::min(rw / sw, rh / sh) * *scale / 100.0;

    auto rotation = framing_rotation(options);
    if (!rotation) return std::unexpected(rotation.error());
    const auto [c, s] = *rotation;
    const auto design = read_framing_pair(options, "width", "height");
    if (!design) return std::unexpected(design.error());
    const auto [dw, dh] = *design;
    const auto offset = read_framing_pair(options, "offsetX", "offsetY");
    if (!offset) return std::unexpected(offset.error());
    const auto [offset_x, offset_y] = *offset;

    const double sx = w * crop_l / 100.0;
    const double sy = h * crop_t / 100.0;
    // Offsets are percentages of the design side, counted from its centre: a 200 mm width with
    // offset 10 puts the window centre at 20 + 100 = 120 mm.
    const double shift_x = dw * offset_x / 100.0 + 0.5 * dw;
    const double shift_y = dh * offset_y / 100.0 + 0.5 * dh;

    // After a rotation a different corner may be the outermost one, so all four are projected and
    // the extremes kept.
    AxisExtent across, down;
    for (const double corner_x : {box.x, box.x + box.width}) {
        for (const double corner_y : {box.y, box.y + box.height}) {
            const double a = (corner_x - sx - sw * 0.5) * k;
            const double b = (corner_y - sy - sh * 0.5) * k;
            // The rotation is done in raster pixels; the factor dw / rw then turns the result into
            // millimetres. Rotating after that conversion would skew the box whenever the two axes
            // have slightly different factors.
            across.take((a * c - b * s) * dw / rw + shift_x);
            down.take((a * s + b * c) * dh / rh + shift_y);
        }
    }
    ProjectedBox out;
    out.box.x = across.start();
    out.box.width = across.length();
    out.box.y = down.start();
    out.box.height = down.length();
    // The tolerance keeps a box that touches the design edge from counting as clipped through
    // rounding alone.
    out.clipped = out.box.x < -kFramingClipTolerance || out.box.y < -kFramingClipTolerance ||
                  out.box.x + out.box.width > dw + kFramingClipTolerance ||
                  out.box.y + out.box.height > dh + kFramingClipTolerance;
    return out;
}

// The copy of the options the plan writes into; a null (or otherwise non-object) value starts as
// an empty object, whose missing design fields then end the plan with their field sentence.
json writable_options(const json& options) { return options.is_object() ? options : json::object(); }

}  // namespace

std::expected<double, std::string> read_framing_number(const json& object, std::string_view key) {
    return read_finite_member(object, key, "framing");
}

// The second member is not read once the first has failed, so the order of the names decides which
// error is seen.
std::expected<std::pair<double, double>, std::string> read_framing_pair(const json& object, std::string_view first,
                                                                      std::string_view second) {
    auto a = read_framing_number(object, first);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = read_framing_number(object, second);
    if (!b) return std::unexpected(std::move(b.error()));
    return std::pair{*a, *b};
}

// Reads x, y, width and height in that order and stops at the first failure. Signs and image
// bounds are not tested here; the planner compares its padded rectangle with the image itself.
std::expected<FramingBox, std::string> read_framing_box(const json& box) {
    FramingBox out;
    for (auto [key, slot] : {std::pair<const char*, double*>{"x", &out.x},
                             {"y", &out.y},
                             {"width", &out.width},
                             {"height", &out.height}}) {
        auto v = read_framing_number(box, key);
        if (!v) return std::unexpected(v.error());
        *slot = *v;
    }
    return out;
}

// Gives the longer design side the full raster side and the shorter one its proportional share in
// whole pixels: a 200 by 50 design gets a quarter of the raster side for its height. A square
// design gets the full side twice.
std::expected<std::pair<double, double>, std::string> framing_raster_size(const json& options) {
    const auto design = read_framing_pair(options, "width", "height");
    if (!design) return std::unexpected(design.error());
    const auto [dw, dh] = *design;
    if (dh > kMaxFramingDesignSide || dw > kMaxFramingDesignSide || dw <= 0 || dh <= 0) {
        return std::unexpected(kDesignDimensions);
    }
    // The floor of one pixel matters for extremely narrow designs, where rounding to zero would
    // make later divisions by the raster side fail. Rounding also shifts the aspect ratio a
    // little, which the planner measures as the aspect error.
    const double rw = dw >= dh ? kFramingRasterSide : std::max(1.0, std::round(kFramingRasterSide * dw / dh));
    const double rh = dh >= dw ? kFramingRasterSide : std::max(1.0, std::round(dh * kFramingRasterSide / dw));
    return std::pair{rw, rh};
}

// Returns the cosine first and the sine second; callers unpack the pair in that order.
std::expected<std::pair<double, double>, std::string> framing_rotation(const json& options) {
    auto degrees = read_framing_number(options, "rotation");
    if (!degrees) return std::unexpected(degrees.error());
    const double theta = *degrees * std::numbers::pi / 180.0;
    auto c = exact_cos(theta);
    if (!c) return std::unexpected(c.error());
    auto s = exact_sin(theta);
    if (!s) return std::unexpected(s.error());
    return std::pair{*c, *s};
}

// The box is validated before the options, so its error comes first when both are bad.
std::expected<json, std::string> project_framing_box(const json& box, double source_width, double source_height,
                                                     const json& options) {
    auto b = read_framing_box(box);
    if (!b) return std::unexpected(b.error());
    auto p = project_box(*b, source_width, source_height, options);
    if (!p) return std::unexpected(p.error());
    return projected_value(*p);
}

// Malformed input fails the call, whereas a plan that breaks a limit is a normal reply with
// sentences in "errors". The early replies carry null options, but the final reply returns the
// planned options even when errors were added, so a caller must look at "errors" before applying
// them.
std::expected<json, std::string> plan_bounds_framing70z(const json& analysis, const json& options, double padding,
                                                        bool fit, bool reset) {
    if (!std::isfinite(padding) || padding < 0 || padding > kMaxFramingPadding) {
        return std::unexpected(kPaddingRange);
    }
    const auto source = read_framing_pair(analysis, "width", "height");
    if (!source) return std::unexpected(source.error());
    const auto [w, h] = *source;

    json copy = writable_options(options);
    json errors = json::array();
    FramingBox rectangle;
    json rectangle_value;

    if (reset) {
        // A reset needs neither a measured box nor an accepted analysis, so it works after a
        // decline. The crops, scale, rotation and offsets are all overwritten; other options, the
        // design size among them, stay as copied.
        rectangle = {0, 0, w, h};
        rectangle_value = box_value(rectangle);
        // Replaces the floating zeros with integers, so the reply shows 0 rather than 0.0.
        rectangle_value["x"] = std::uint64_t{0};
        rectangle_value["y"] = std::uint64_t{0};
        for (const char* key : {"cropL", "cropR", "cropT", "cropB"}) copy[key] = 0.0;
        copy["scale"] = 100.0;
        copy["rotation"] = 0.0;
        copy["offsetX"] = 0.0;
        copy["offsetY"] = 0.0;
    } else {
        const auto declined = analysis.find("declined");
        // A truthy "declined" value is passed on as the single error, and no framing is proposed.
        if (declined != analysis.end() && json_truthy(&*declined)) {
            return json{{"errors", json::array({*declined})}, {"options", nullptr}};
        }
        const auto box_it = analysis.find("box");
        if (box_it == analysis.end() || box_it->is_null()) {
            return json{{"errors", json::array({kAnalyzeSourceFirst})}, {"options", nullptr}};
        }
        auto box = read_framing_box(*box_it);
        if (!box) return std::unexpected(box.error());
        // The padding is a percentage of the longer box side, rounded up to whole pixels and added
        // on all four sides. A 310 by 200 box with 5 percent gives 15.5, so 16 pixels and a 342 by
        // 232 window.
        const double pad = std::ceil(padding * std::max(box->width, box->height) / 100.0);
        rectangle = {box->x - pad, box->y - pad, box->width + 2 * pad, box->height + 2 * pad};
        rectangle_value = box_value(rectangle);
        // Too much padding is refused instead of cut to the image, because trimming one side would
        // move the content off centre. The reply still carries the rectangle that was asked for.
        if (rectangle.x < 0 || rectangle.y < 0 || rectangle.x + rectangle.width > w ||
            rectangle.y + rectangle.height > h) {
            return json{{"rectangle", rectangle_value},
                        {"options", nullptr},
                        {"errors", json::array({kPaddingBeyondPixels})},
                        {"windowPixels", window_pixels(rectangle)}};
        }
        // Crops are percentages of the full image side: for a 1000 pixel width, a rectangle from
        // 100 with width 700 gives 10 left and 20 right.
        copy["cropL"] = finite_or_null(rectangle.x / w * 100.0);
        copy["cropR"] = finite_or_null((w - rectangle.x - rectangle.width) / w * 100.0);
        copy["cropT"] = finite_or_null(rectangle.y / h * 100.0);
        copy["cropB"] = finite_or_null((h - rectangle.y - rectangle.height) / h * 100.0);
        // Without fit, the copied scale, rotation and offsets stay in force. With fit, the
        // rotation is kept, but the scale is worked out anew and the window is centred.
        if (fit) {
            auto rotation = framing_rotation(copy);
            if (!rotation) return std::unexpected(rotation.error());
            const auto [c, s] = *rotation;
            auto raster = framing_raster_size(copy);
            if (!raster) return std::unexpected(raster.error());
            const auto design = read_framing_pair(copy, "width", "height");
            if (!design) return std::unexpected(design.error());
            const auto [dw, dh] = *design;
            // A square design area takes its millimetre sides in place of the raster sides.
            const double fw = dw != dh ? raster->first : dw;
            const double fh = dw != dh ? raster->second : dh;
            // Sides of the upright rectangle around the rotated window. Absolute values keep them
            // positive in every quadrant; 400 by 200 turned by 90 degrees becomes 200 by 400.
            const double rot_w = std::fabs(c) * rectangle.width + std::fabs(s) * rectangle.height;
            const double rot_h = std::fabs(c) * rectangle.height + std::fabs(s) * rectangle.width;
            // Scale 100 stands for the unrotated fit that project_box starts from, so the rotated
            // fit is divided by that one. For a 2:1 design and a 400 by 200 window at 90 degrees
            // the rotated fit is half the unrotated one, giving 50.
            const double scale = 100.0 * std::min(fw / rot_w, fh / rot_h) /
                                 std::min(fw / rectangle.width, fh / rectangle.height);
            copy["scale"] = finite_or_null(scale);
            copy["offsetX"] = std::uint64_t{0};
            copy["offsetY"] = std::uint64_t{0};
        }
    }

    struct CropSide {
        const char* key;
        const char* label;
    };
    // All four sides are checked without stopping, so one reply can name several margins. The
    // value outside the range stays in the options unchanged.
    for (const CropSide side : {CropSide{"cropL", "Left margin"}, CropSide{"cropR", "Right margin"},
                                CropSide{"cropT", "Top margin"}, CropSide{"cropB", "Bottom margin"}}) {
        auto v = read_framing_number(copy, side.key);
        if (!v) return std::unexpected(v.error());
        if (!(*v >= 0 && *v <= kMaxFramingCropSide)) errors.push_back(std::string(side.label) + kCropSuffix);
    }
    auto scale = read_framing_number(copy, "scale");
    if (!scale) return std::unexpected(scale.error());
    if (!(*scale >= kMinFramingScale && *scale <= kMaxFramingScale)) errors.push_back(kScaleRange);
    auto raster = framing_raster_size(copy);
    if (!raster) return std::unexpected(raster.error());
    const auto design = read_framing_pair(copy, "width", "height");
    if (!design) return std::unexpected(design.error());
    const auto [dw, dh] = *design;
    // Compares raster pixels per millimetre on the two axes: 5.05 across against 5 down gives
    // 0.01, and equal densities give 0.
    const double aspect_error = std::fabs((raster->first / dw) / (raster->second / dh) - 1.0);
    if (aspect_error > kMaxFramingAspectError) errors.push_back(kNarrowDesign);
    // The projection runs once the limits hold, so a window error does not appear beside the
    // earlier ones. It tests the whole padded rectangle, not just the measured content.
    if (errors.empty()) {
        auto window = project_box(rectangle, w, h, copy);
        if (!window) return std::unexpected(window.error());
        if (window->clipped) errors.push_back(kWindowOutside);
    }

    // Both stay null when a reset runs without a measured box; the other branch has already
    // returned in that case.
    json content = nullptr;
    json current_content = nullptr;
    const auto box_it = analysis.find("box");
    if (box_it != analysis.end() && !box_it->is_null()) {
        auto projected = project_framing_box(*box_it, w, h, copy);
        if (!projected) return std::unexpected(projected.error());
        content = std::move(*projected);
        // Projects the same box through the options as they came in, so the reply holds the
        // content's place before and after the plan. These options must be readable too: a bad
        // scale there fails the call even though a reset or fit has replaced it in the copy.
        auto current = project_framing_box(*box_it, w, h, options);
        if (!current) return std::unexpected(current.error());
        current_content = std::move(*current);
    }

    return json{{"rectangle", std::move(rectangle_value)},
                {"options", std::move(copy)},
                {"errors", std::move(errors)},
                {"rasterAspectError", finite_or_null(aspect_error)},
                {"content", std::move(content)},
                {"currentContent", std::move(current_content)},
                {"windowPixels", window_pixels(rectangle)},
                {"resetsRotation", reset}};
}

}  // namespace corv
