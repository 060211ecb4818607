#pragma once
// Which colours a filled v5 design is made of: samples of the design's pixels, a weighted
// farthest-point seeding and k-means in Oklab, the clusters kept by size and distinctness, each
// turned into a stage colour; then the removal of small colours that only exist where two larger
// colours (or a colour and white) blend along their borders.

#include <atomic>
#include <cstddef>
#include <memory>
#include <limits>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "common/scoped_workers.hpp"
#include "filled/field_fill_color_base.hpp"

namespace corv {

// What a stage colour reports to the page: the cluster it came from and what it was mapped to.
struct ClusterReport {
    std::string source_hex;                    // the cluster centre's colour text
    std::string mapped_hex;                    // the allowed colour's text, or source_hex in original mode
    std::optional<std::string_view> mapped_id;  // the allowed colour's name; none in original mode
    double weight = 0;                         // the cluster's share of the samples
};

struct StageColor {
    Oklab lab;          // the allowed colour's value, or the cluster centre in original mode
    std::string text;   // palette text; unique within the list
    ClusterReport cluster;
};

// {"id": "src-" and the six digits, "manual": false, "mappedHex", ["mappedId"], "sourceHex",
// "weight" (null unless finite)}.
nlohmann::json cluster_record(const ClusterReport& cluster);

struct ColorSample {
    Oklab lab;
    double weight = 0;
};

// The samples the palette is found from, in pixel-index order.
std::vector<ColorSample> collect_color_samples(const PixelPlanes& planes, std::span<const std::uint8_t> mask,
                                               const ImageStatistics& stats);

// The same samples picked in the consecutive pixel ranges `ranges` (which cover the raster), one
// worker each (the calling thread when there is one range): `taken_before[k]` is the number of
// pixels the pick's gate takes before ranges[k] (its interior pixels of low gradient when strict,
// else its mask pixels), so that each range knows where the count-down stands at its start.
std::vector<ColorSample> collect_color_samples(const PixelPlanes& planes, std::span<const std::uint8_t> mask,
                                               const ImageStatistics& stats, std::span<const ItemRange> ranges,
                                               std::span<const std::uint64_t> taken_before);
// The same pick, its ranges run by whichever thread claims each first: the list is made at its size
// here, and pick(k) writes range k's samples into their place. A thread that needs the whole list
// claims what nobody has claimed and waits for the rest (wait_for_all), which the threads that claimed
// them are already picking; so the picks can start on workers busy with other work right after.
class ColorSamplePicks {
public:
    // Throws only what making the list throws.
    ColorSamplePicks(const PixelPlanes& planes, std::span<const std::uint8_t> mask, const ImageStatistics& stats,
                     std::span<const ItemRange> ranges, std::span<const std::uint64_t> taken_before);
    ColorSamplePicks(const ColorSamplePicks&) = delete;
    ColorSamplePicks& operator=(const ColorSamplePicks&) = delete;
    std::size_t ranges() const noexcept { return ranges_.size(); }
    // Picks range k unless another thread has claimed it (k past the ranges claims nothing).
    void pick(std::size_t k) noexcept;
    // Picks every unclaimed range, then waits until every range is picked; the list, once.
    std::vector<ColorSample> wait_for_all() noexcept;

private:
    const PixelPlanes& planes_;
    const std::uint8_t* gate_;
    bool strict_;
    std::uint64_t stride_;
    std::span<const ItemRange> ranges_;
    std::span<const std::uint64_t> taken_before_;
    std::vector<std::size_t> first_;  // where each range's share of the list starts, and the end
    std::vector<ColorSample> samples_;
    std::unique_ptr<std::atomic<bool>[]> claimed_;
    std::atomic<std::size_t> picked_{0};
};
// Whether the pick takes only the interior pixels of low gradient (otherwise every mask pixel).
bool strict_color_sampling(const ImageStatistics& stats);

// The ranges of the pick on `parts` workers, and the pixels its gate takes before each, made of the
// counted ranges `counted` (consecutive, covering the raster; `taken[j]` is what the gate takes in
// counted[j]) run together: at most `parts` ranges, cut at the counted ranges' edges where each holds
// about as much of the pick's work. The work is mostly the taken pixels (background is passed eight
// at a time), which artwork leaves in the middle of the raster, where ranges of equal pixels would
// give a few workers all of them. Any consecutive ranges pick the same samples.
struct SampleRanges {
    std::vector<ItemRange> ranges;
    std::vector<std::uint64_t> taken_before;
};
SampleRanges cut_sample_ranges(std::span<const ItemRange> counted, std::span<const std::uint64_t> taken,
                               std::size_t parts);

// Empty when there is no sample; fails only with the cancellation sentence.
std::expected<std::vector<StageColor>, std::string> extract_palette(const PixelPlanes& planes,
                                                                    std::span<const std::uint8_t> mask,
                                                                    const ImageStatistics& stats, std::size_t budget,
                                                                    bool original,
                                                                    std::span<const AllowedColor> allowed,
                                                                    const CancelFlag& cancel);
// The same from the samples already collected.
std::expected<std::vector<StageColor>, std::string> extract_palette(std::span<const ColorSample> samples,
                                                                    std::size_t budget, bool original,
                                                                    std::span<const AllowedColor> allowed,
                                                                    const CancelFlag& cancel);

// The centres kept as colours, in acceptance order: by count, largest first (ties by index); the
// first always, a later one when it is common enough for its distance to those kept before it.
std::vector<std::size_t> accept_cluster_centres(std::span<const Oklab> centres, std::span<const std::uint64_t> counts,
                                                std::uint64_t sample_count);

// Called with more than two colours; returns the kept ones in their order. r: stone radius, pixels.
std::vector<StageColor> prune_blended_colors(std::vector<StageColor> colors, const PixelPlanes& planes,
                                             double flat_fraction, double mid_fraction, double r);

// The position in `rows` of the row whose colour `lab_of(row)` is nearest to `lab` (squared Oklab
// distance; the lowest index wins a tie). The search starts from an infinite distance, so a row at a
// NaN distance never wins and an empty list gives 0.
template <class Row, class LabOf>
std::size_t nearest_lab_row(std::span<const Row> rows, const Oklab& lab, LabOf lab_of) {
    std::size_t best = 0;
    double best_d = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double d = oklab_distance_squared(lab_of(rows[i]), lab);
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

// The nearest colour of the list (squared Oklab distance; the lowest index wins a tie).
inline std::size_t nearest_stage_color(std::span<const StageColor> colors, const Oklab& lab) {
    return nearest_lab_row(colors, lab, [](const StageColor& c) -> const Oklab& { return c.lab; });
}

}  // namespace corv
