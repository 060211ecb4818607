/*
 * Finds the box around the content of an RGBA image and reports it as JSON with pixel counts. In
 * "white" mode, content is what a flood of the paper colour from the edges cannot reach; otherwise
 * it is each pixel whose alpha is not zero. read_bounds_declaration splits the incoming record
 * into request and pixels, run_bounds_analysis does the work, and bounds_finish_reply wraps the
 * outcome for a job. An image that cannot be judged is a normal result with "declined" filled in,
 * while bad requests and cancellation are errors.
 */
#include "artwork/bounds_analysis.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "common/json.hpp"
#include "common/inclusive_pixel_box.hpp"

namespace corv {

namespace {

using json = nlohmann::json;

// Flat target for the reader, since the wire record mixes request members with the pixel buffer.
// read_bounds_declaration splits it afterwards.
struct DeclarationFields {
    std::uint64_t schema = 0;
    std::string algorithm;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::string mode;
    std::vector<std::uint8_t> rgba;
};

const RecordDecl<DeclarationFields, 6> kDeclaration{
    "Request",
    {field<&DeclarationFields::schema, read_u32>("schema"),
     field<&DeclarationFields::algorithm, read_string>("algorithm"),
     field<&DeclarationFields::width, read_u64>("width"), field<&DeclarationFields::height, read_u64>("height"),
     field<&DeclarationFields::mode, read_string>("mode"),
     field<&DeclarationFields::rgba, read_u8_sequence>("rgba", false)},
    5};

// The gate's size sentence; a pixel buffer of the wrong length is refused with it too.
constexpr std::string_view kBoundsSizeSentence =
    "Bounds review supports imported sources up to2.56 million pixels. Use the existing manual framing controls for "
    "larger saved sources.";

// The cancelled exits here share this one text, so a caller can tell a stop from other errors by
// comparing it.
std::unexpected<std::string> cancelled() { return std::unexpected(std::string(kBoundsAnalysisCancelled)); }

bool poll_says_stop(std::size_t position, const CancelFlag& cancel) {
    // The remainder is tested first, so the flag is read just once per kBoundsCancelPollPixels
    // positions. Position 0 also polls, which lets small images notice a stop.
    return position % kBoundsCancelPollPixels == 0 && is_cancelled(cancel);
}

bool same_opaque_colour(const std::uint8_t* px, const std::uint8_t* paper) {
    // The paper's own alpha is not looked at; the caller has already required it to be 255.
    return px[3] == 255 && px[0] == paper[0] && px[1] == paper[1] && px[2] == paper[2];
}

// Whether every pixel of the four edges is fully opaque paper.
bool edge_is_paper(std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height) {
    // The top-left pixel stands for the paper. Width and height must be at least 1, because height
    // - 1 and width - 1 are unsigned and would wrap at 0.
    const std::uint8_t* paper = pixels.data();
    auto at = [&](std::size_t x, std::size_t y) { return pixels.data() + 4 * (y * width + x); };
    for (std::size_t x = 0; x < width; ++x) {
        if (!same_opaque_colour(at(x, 0), paper) || !same_opaque_colour(at(x, height - 1), paper)) return false;
    }
    for (std::size_t y = 0; y < height; ++y) {
        if (!same_opaque_colour(at(0, y), paper) || !same_opaque_colour(at(width - 1, y), paper)) return false;
    }
    return true;
}

// Marks the paper reachable from the edge (1 in the returned mask). Every edge pixel is paper here.
std::expected<std::vector<std::uint8_t>, std::string> flood_paper(std::span<const std::uint8_t> pixels,
                                                                  std::size_t width, std::size_t height,
                                                                  const CancelFlag& cancel) {
    // Breadth-first fill over the four direct neighbours. Paper closed in by artwork, such as the
    // inside of a ring, is not reached and so stays content, as does a pocket that touches outer
    // paper only at a corner.
    const std::size_t n = width * height;
    std::vector<std::uint8_t> marked(n, 0);
    std::vector<std::size_t> queue;
    queue.reserve(n);
    // Packs the colour into one number for comparison: 250, 249, 248 becomes 250 + 256 * 249 +
    // 65536 * 248 = 16316922.
    const std::uint32_t paper = pixels[0] + 256U * pixels[1] + 65536U * pixels[2];
    auto seed = [&](std::size_t p) {
        // Marking at the moment of queuing keeps a pixel from entering twice. The two seeding
        // loops both pass over the corners, and a one-pixel-wide image gives the same index for
        // both sides.
        if (marked[p] == 0) {
            marked[p] = 1;
            queue.push_back(p);
        }
    };
    for (std::size_t x = 0; x < width; ++x) {
        seed(x);
        seed((height - 1) * width + x);
    }
    for (std::size_t y = 0; y < height; ++y) {
        seed(y * width);
        seed(y * width + width - 1);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        if (poll_says_stop(head, cancel)) return cancelled();
        const std::size_t p = queue[head];
        const std::size_t x = p % width;
        const std::size_t y = p / width;
        // The column tests stop the fill from wrapping between rows. At width 3, index 2 ends the
        // first row, and index 3 is not its neighbour but the start of the next.
        if (x > 0) visit_background_pixel(p - 1, pixels, marked, paper, queue);
        if (x + 1 < width) visit_background_pixel(p + 1, pixels, marked, paper, queue);
        if (y > 0) visit_background_pixel(p - width, pixels, marked, paper, queue);
        if (y + 1 < height) visit_background_pixel(p + width, pixels, marked, paper, queue);
    }
    return marked;
}

// Returns a finished result, not an error, and keeps what has been filled in so far. A late
// refusal can therefore still carry a box and counts.
json decline(json result, std::string_view sentence, MonotonicInstant start) {
    result["declined"] = std::string(sentence);
    return stamp_elapsed_ms(std::move(result), start);
}

}  // namespace

std::expected<BoundsDeclaration, std::string> read_bounds_declaration(const json& v, RepeatCursor at) {
    auto fields = kDeclaration.read(v, at);
    if (!fields) return std::unexpected(std::move(fields.error()));
    BoundsDeclaration out;
    // Positional initialisation, so the order must follow the members of BoundsRequest. The buffer
    // length is not compared with width and height until run_bounds_analysis.
    out.request = BoundsRequest{fields->schema, std::move(fields->algorithm), fields->width, fields->height,
                                std::move(fields->mode)};
    out.rgba = std::move(fields->rgba);
    return out;
}

std::expected<json, std::string> run_bounds_analysis(const BoundsRequest& request, std::span<const std::uint8_t> pixels,
                                                     const CancelFlag& cancel) {
    auto counted = check_bounds_request(request);
    if (!counted) return std::unexpected(std::move(counted.error()));
    const auto n = static_cast<std::size_t>(*counted);
    // Must come before the pixel reads below, which index the buffer by width and height without
    // further checks.
    if (pixels.size() != n * 4) {
        return std::unexpected(std::string(kBoundsSizeSentence));
    }
    const auto start = std::chrono::steady_clock::now();
    if (is_cancelled(cancel)) return cancelled();

    const auto width = static_cast<std::size_t>(request.width);
    const auto height = static_cast<std::size_t>(request.height);
    const bool white = request.mode == "white";
    const std::uint8_t* paper = pixels.data();

    json result = json::object();
    result["mode"] = request.mode;
    result["width"] = request.width;
    result["height"] = request.height;
    // Filled with null up front so that an early refusal has these members too. "retainedPixels"
    // and "note" are added later and are absent from such a result.
    result["box"] = nullptr;
    result["background"] = nullptr;
    result["declined"] = nullptr;
    result["weakPixels"] = 0u;

    std::vector<std::uint8_t> background;  // white rule: 1 for paper reached from the edge
    if (white) {
        result["background"] = json::array({paper[0], paper[1], paper[2]});
        const std::uint8_t lo = std::min({paper[0], paper[1], paper[2]});
        const std::uint8_t hi = std::max({paper[0], paper[1], paper[2]});
        // Paper must be opaque, light and nearly neutral. 250, 249, 248 passes with a spread of 2
        // and a minimum of 248; 255, 255, 252 fails because its spread is 3.
        if (hi - lo > 2 || lo < 248 || paper[3] != 255) return decline(std::move(result), kBoundsNotPaper, start);
        if (!edge_is_paper(pixels, width, height)) return decline(std::move(result), kBoundsEdgeVaries, start);
        auto filled = flood_paper(pixels, width, height, cancel);
        if (!filled) return std::unexpected(std::move(filled.error()));
        background = std::move(*filled);
    }

    std::uint64_t retained = 0, weak = 0, strong = 0;
    InclusivePixelBox box;
    for (std::size_t i = 0; i < n; ++i) {
        if (poll_says_stop(i, cancel)) return cancelled();
        const std::uint8_t* px = pixels.data() + 4 * i;
        const bool content = white ? background[i] == 0 : px[3] != 0;
        if (!content) continue;
        ++retained;
        box.add(i % width, i / width);
        if (white) {
            // Largest difference from the paper in one channel. Against 255, 255, 255 a pixel of
            // 250, 255, 247 gives 8 and is weak; 9 and up is strong. Enclosed paper gives 0 and
            // counts as neither, though it is still retained.
            const int d = std::max({std::abs(px[0] - paper[0]), std::abs(px[1] - paper[1]), std::abs(px[2] - paper[2])});
            if (d >= 9) {
                ++strong;
            } else if (d >= 1) {
                ++weak;
            }
        }
    }
    result["weakPixels"] = weak;
    result["retainedPixels"] = retained;
    if (retained == 0) return decline(std::move(result), kBoundsNoContent, start);

    result["box"] = json{{"x", box.min_x}, {"y", box.min_y}, {"width", box.width()}, {"height", box.height()}};
    if (white) {
        // Half a percent of the image, but at least 64 pixels. 100 by 100 would give 50, so 64
        // applies; 1000 by 1000 allows 5000. Without one strong pixel the result is declined
        // however few weak ones there are.
        const double weak_limit = std::max(0.005 * static_cast<double>(n), 64.0);
        if (static_cast<double>(weak) > weak_limit || strong == 0) {
            return decline(std::move(result), kBoundsLowContrast, start);
        }
    }
    // Set when the alpha rule excluded nothing, in which case the box is simply the whole image.
    result["note"] = !white && retained == n ? json(std::string(kBoundsEveryPixelOpaque)) : json(nullptr);
    // Catches a stop raised after the last poll in the loop, so that no finished result is
    // returned for it.
    if (is_cancelled(cancel)) return cancelled();
    return stamp_elapsed_ms(std::move(result), start);
}

// Takes the analysis as it is, declined or not; the reader has to look inside "result" to tell the
// two apart.
json bounds_finish_reply(std::uint64_t job_id, json analysis) {
    json reply = json::object();
    reply["schema"] = 1u;
    reply["jobId"] = job_id;
    reply["algorithm"] = std::string(kBoundsAlgorithm);
    reply["result"] = std::move(analysis);
    return reply;
}

}  // namespace corv
