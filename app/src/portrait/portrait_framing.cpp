/*
 * Chooses the square window of a 640 x 640 photo that the portrait shows, and resamples the photo
 * to it. A manual framing gets its window by arithmetic in framing_crop_window; a subject window
 * comes from run_portrait_analysis, which runs the engine, recovers the foreground mask and fits a
 * square around its larger components. reframe_rgb640 then enlarges the window back to 640 x 640,
 * with white wherever it reaches past the photo. The rest reads and writes the framing as JSON and
 * gives a frame its SHA-256 identity.
 */
#include "portrait/portrait_framing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/json.hpp"

#include "common/sha256.hpp"
#include "portrait/base_density.hpp"
#include "portrait/portrait_planes.hpp"

namespace corv {
namespace {

using nlohmann::json;

// The positions matter: read_framing switches on them, so a reordered name would select another
// mode.
constexpr std::array<std::string_view, 3> kFramingModes{"original", "subject", "manual"};

// The ranges of zoom, x and y are checked later, in framing_crop_window.
const RecordDecl<framing::Manual, 3> kManualFramingDecl{"Framing::Manual",
                                                        {field<&framing::Manual::zoom, read_u16>("zoom"),
                                                         field<&framing::Manual::x, read_u8>("x"),
                                                         field<&framing::Manual::y, read_u8>("y")},
                                                        3,
                                                        RecordForm::StructVariant};

// A foreground whose largest component is this small is noise, not a subject.
constexpr std::size_t kMaxNoiseComponent = 63;
constexpr std::size_t kMinKeptComponent = 64;
// The subject's box takes this share of the window's longer side.
constexpr double kSubjectFill = 0.88;
// The side that the largest manual zoom gives: 640 at 400 percent is 160.
constexpr std::int64_t kMinCropSide = 160;
constexpr std::int64_t kMaxCropSide = 640;
constexpr std::int64_t kMaxCropOffset = 640;

// The bounds are inclusive, so a width is max_x - min_x + 1.
struct ComponentBox {
    std::size_t count = 0;
    int min_x = 0;
    int min_y = 0;
    int max_x = 0;
    int max_y = 0;
};

// Division rounding toward minus infinity.
std::int64_t floor_half(std::int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// The 4-connected components of the set pixels, flooded breadth first from each unvisited set pixel
// in index order.
std::vector<ComponentBox> component_boxes4(std::span<const std::uint8_t> mask) {
    // The mask must hold kPortraitPlaneSize pixels; subject_crop_from_mask checks this before the
    // call.
    std::vector<ComponentBox> boxes;
    std::vector<std::uint8_t> visited(kPortraitPlaneSize, 0);
    std::vector<std::uint32_t> queue;
    for (std::size_t start = 0; start < kPortraitPlaneSize; ++start) {
        if (mask[start] == 0 || visited[start] != 0) continue;
        visited[start] = 1;
        queue.clear();
        queue.push_back(static_cast<std::uint32_t>(start));
        // Starts inside out, so that the first pixel sets all four bounds.
        ComponentBox box{0, kPortraitLast, kPortraitLast, 0, 0};
        // The queue grows during the loop, so it is walked by index: push_back may move its
        // storage and would invalidate an iterator.
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::uint32_t i = queue[head];
            const int x = static_cast<int>(i % kPortraitSide);
            const int y = static_cast<int>(i / kPortraitSide);
            ++box.count;
            box.min_x = std::min(box.min_x, x);
            box.max_x = std::max(box.max_x, x);
            box.min_y = std::min(box.min_y, y);
            box.max_y = std::max(box.max_y, y);
            const auto visit = [&](int nx, int ny) {
                const std::size_t n = pixel_index(nx, ny);
                if (mask[n] == 0 || visited[n] != 0) return;
                // Marked when queued, not when taken out; otherwise a pixel with several set
                // neighbours would be queued and counted more than once.
                visited[n] = 1;
                queue.push_back(static_cast<std::uint32_t>(n));
            };
            if (x > 0) visit(x - 1, y);
            if (x < kPortraitLast) visit(x + 1, y);
            if (y > 0) visit(x, y - 1);
            if (y < kPortraitLast) visit(x, y + 1);
        }
        boxes.push_back(box);
    }
    return boxes;
}

}  // namespace

std::expected<Framing, std::string> read_framing(const json& v, RepeatCursor at) {
    auto tag = read_variant_tag(v, "mode", "Framing", kFramingModes, at);
    if (!tag) return std::unexpected(std::move(tag.error()));
    switch (*tag) {
        case 0: return Framing{framing::Original{}};
        case 1: return Framing{framing::Subject{}};
        default: break;
    }
    auto manual = kManualFramingDecl.read_variant(v, "mode", at);
    if (!manual) return std::unexpected(std::move(manual.error()));
    return Framing{*manual};
}

json write_framing(const Framing& framing) {
    if (std::holds_alternative<framing::Original>(framing)) return json{{"mode", "original"}};
    if (std::holds_alternative<framing::Subject>(framing)) return json{{"mode", "subject"}};
    const auto& manual = std::get<framing::Manual>(framing);
    return json{{"mode", "manual"},
                {"zoom", static_cast<std::uint64_t>(manual.zoom)},
                {"x", static_cast<std::uint64_t>(manual.x)},
                {"y", static_cast<std::uint64_t>(manual.y)}};
}

// Original and Subject both give the whole frame here, since a subject's window needs the mask and
// comes from subject_crop_from_mask. For a manual framing, x and y are percentages of the distance
// the window can travel, so it stays inside the photo.
std::expected<CropWindow, std::string> framing_crop_window(const Framing& framing) {
    const auto* manual = std::get_if<framing::Manual>(&framing);
    if (manual == nullptr) return kWholeFrame;
    // Also keeps a zoom of 0 away from the division below.
    if (manual->zoom < 100 || manual->zoom > 400 || manual->x > 100 || manual->y > 100) {
        return std::unexpected(std::string("Invalid manual portrait framing"));
    }
    const std::int64_t zoom = manual->zoom;
    // 640 * 100 / zoom, rounded to nearest. Zoom 150 gives side 427 and travel 213, and x = 50
    // then gives left 106, rounded down.
    const std::int64_t side = (64000 + zoom / 2) / zoom;
    const std::int64_t travel = kMaxCropSide - side;
    return CropWindow{static_cast<std::uint64_t>(side), static_cast<std::int32_t>(manual->x * travel / 100),
                      static_cast<std::int32_t>(manual->y * travel / 100)};
}

std::expected<CropWindow, std::string> subject_crop_from_mask(std::span<const std::uint8_t> mask) {
    if (mask.size() != kPortraitPlaneSize) return std::unexpected(std::string("Invalid portrait mask dimensions"));
    const std::vector<ComponentBox> boxes = component_boxes4(mask);
    std::size_t largest = 0;
    for (const ComponentBox& b : boxes) largest = std::max(largest, b.count);
    // An empty mask has no boxes, leaves largest at 0 and takes this exit too.
    if (largest <= kMaxNoiseComponent) return kWholeFrame;
    // A component counts from one hundredth of the largest, but never below 64 pixels: a largest
    // of 10,000 keeps those from 100 up, one of 3,000 those from 64 up. The largest itself passes,
    // so the joined box is never empty.
    const std::size_t threshold = std::max(kMinKeptComponent, largest / 100);
    int min_x = kPortraitLast, min_y = kPortraitLast, max_x = 0, max_y = 0;
    for (const ComponentBox& b : boxes) {
        if (b.count < threshold) continue;
        min_x = std::min(min_x, b.min_x);
        min_y = std::min(min_y, b.min_y);
        max_x = std::max(max_x, b.max_x);
        max_y = std::max(max_y, b.max_y);
    }
    const int extent = std::max(max_x - min_x + 1, max_y - min_y + 1);
    // An extent of 300 gives 340.9, rounded up to 341. From an extent of 563 the side reaches 640
    // and the whole frame is used instead.
    auto side = static_cast<std::int64_t>(std::ceil(static_cast<double>(extent) / kSubjectFill));
    if (side > kMaxCropSide - 1) return kWholeFrame;
    side = std::max(side, kMinCropSide);
    // Centres the window on the box. Columns 100 to 399 with side 341 give 159 / 2, so left is 79
    // and the margins are 21 and 20. Near an edge the result can be negative: columns 0 to 100
    // with side 160 give -30, and reframe_rgb640 fills that part with white.
    const std::int64_t left = floor_half(static_cast<std::int64_t>(max_x) + min_x - side + 1);
    const std::int64_t top = floor_half(static_cast<std::int64_t>(max_y) + min_y - side + 1);
    return CropWindow{static_cast<std::uint64_t>(side), static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)};
}

BytePlane select_authoritative_foreground(std::span<const float> matte, std::span<const std::uint8_t> subject_mask,
                                          SubjectKind kind) {
    return recover_subject_mask(matte, subject_mask, kind == SubjectKind::Other);
}

// Engine failures pass through with their own text. The frame's length is checked by the engine,
// not here.
std::expected<CropWindow, std::string> run_portrait_analysis(const PortraitRuntimeFiles& files,
                                                             std::span<const std::uint8_t> frame, SubjectKind kind,
                                                             const PortraitCancelQuery& cancelled,
                                                             const PortraitEngineSetup& setup) {
    auto evidence = run_portrait_engine(files, frame, kind, cancelled, setup);
    if (!evidence) return std::unexpected(std::move(evidence.error()));
    // Asked again because the engine returns a cached result without a further check after its
    // lookup.
    if (cancelled && cancelled()) return std::unexpected(std::string("Portrait job cancelled"));
    // A missing buffer becomes an empty span instead of a null dereference.
    const std::span<const float> matte =
        evidence->matte ? std::span<const float>(*evidence->matte) : std::span<const float>();
    const std::span<const std::uint8_t> subject =
        evidence->subject_mask ? std::span<const std::uint8_t>(*evidence->subject_mask) : std::span<const std::uint8_t>();
    // The spans view buffers held through evidence, so the mask is taken before evidence is
    // dropped below, and neither span may be used after that.
    const BytePlane foreground = select_authoritative_foreground(matte, subject, kind);
    // The landmarks, the semantic planes and the provider are not needed for the window.
    evidence = std::unexpected(std::string());
    return subject_crop_from_mask(foreground);
}

std::expected<std::vector<std::uint8_t>, std::string> reframe_rgb640(std::span<const std::uint8_t> frame,
                                                                     const CropWindow& crop) {
    // The side is compared before scaling, so the scale lies between 0.25 and 1: the window is
    // enlarged or kept, never shrunk.
    if (frame.size() != kFrameBytes640 || crop.side < static_cast<std::uint64_t>(kMinCropSide) ||
        crop.side > static_cast<std::uint64_t>(kMaxCropSide) || crop.left < -kMaxCropOffset ||
        crop.left > kMaxCropOffset || crop.top < -kMaxCropOffset || crop.top > kMaxCropOffset) {
        return std::unexpected(std::string("Invalid portrait frame"));
    }
    if (crop == kWholeFrame) return std::vector<std::uint8_t>(frame.begin(), frame.end());
    std::vector<std::uint8_t> out(kFrameBytes640, 255);
    const double scale = static_cast<double>(crop.side) / 640.0;
    // A sample outside the photo reads as white.
    const auto sample = [&](std::int64_t y, std::int64_t x, int c) -> double {
        // Tested before the index is formed, since a window may start left of or above the photo
        // and the blend reads one pixel further right and down.
        if (x < 0 || y < 0 || x > kPortraitLast || y > kPortraitLast) return 255.0;
        return frame[static_cast<std::size_t>((y * kPortraitSide + x) * 3 + c)];
    };
    const auto floor_i32 = [](double v) -> std::int64_t {
        const double f = std::floor(v);
        // Clamped before the cast, because converting a double outside the integer's range is
        // undefined.
        return static_cast<std::int64_t>(std::clamp(f, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                    static_cast<double>(std::numeric_limits<std::int32_t>::max())));
    };
    for (int i = 0; i < kPortraitSide; ++i) {
        // Maps pixel centres to pixel centres. With side 160 and top 0, row 0 lands at -0.375, so
        // y0 is -1 and fy 0.625, and the row takes 0.375 of its value from the white above the
        // photo. With side 640 the offsets stay whole and the photo is only shifted.
        const double sy = (i + 0.5) * scale + crop.top - 0.5;
        const std::int64_t y0 = floor_i32(sy);
        const double fy = sy - static_cast<double>(y0);
        for (int j = 0; j < kPortraitSide; ++j) {
            const double sx = (j + 0.5) * scale + crop.left - 0.5;
            const std::int64_t x0 = floor_i32(sx);
            const double fx = sx - static_cast<double>(x0);
            std::uint8_t* px = out.data() + pixel_index(j, i) * 3;
            for (int c = 0; c < 3; ++c) {
                // Blends the four neighbours, first along x within each row, then between the two
                // rows by fy.
                const double value =
                    (sample(y0, x0, c) * (1 - fx) + sample(y0, x0 + 1, c) * fx) * (1 - fy) +
                    (sample(y0 + 1, x0, c) * (1 - fx) + sample(y0 + 1, x0 + 1, c) * fx) * fy;
                px[c] = static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
            }
        }
    }
    return out;
}

// Returns the digest as 64 hex characters; a frame of another length is refused before hashing.
std::expected<std::string, std::string> digest_rgb640_frame(std::span<const std::uint8_t> frame) {
    if (frame.size() != kFrameBytes640) return std::unexpected(std::string("Expected fixed RGB frame"));
    std::string hex = sha256_hex(frame);
    // The digest engine could not run: no identity can be given for the frame.
    if (hex.size() != 64) return std::unexpected(std::string("SHA-256 digest unavailable"));
    return hex;
}

}  // namespace corv
