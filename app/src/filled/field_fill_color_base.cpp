#include "filled/field_fill_color_base.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cmath>
#include <exception>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json.hpp"

#include "color/named_stone_colors.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/scoped_workers.hpp"
#include "filled/byte_runs.hpp"
#include "filled/srgb_oklab.hpp"
#include "common/color_text.hpp"

namespace corv {
namespace {

std::size_t clamp_budget(std::uint64_t v, std::size_t low) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(v, low, kMaxStageColors));
}

int hex_pair_or_24(std::string_view text, std::size_t at) {
    const int hi = hex_digit_value(text[at]);
    const int lo = hex_digit_value(text[at + 1]);
    if (hi < 0 || lo < 0) return 24;
    return hi * 16 + lo;
}

double clamp_unit(double v) {
    if (v < 0.0) return 0.0;
    if (v > 1.0) return 1.0;
    return v;
}

int channel_byte(double linear) {
    const double v = clamp_unit(linear);
    const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 0.4166666666666667) - 0.055;
    const double scaled = std::round(clamp_unit(encoded) * 255.0);
    if (!(scaled > 0.0)) return 0;  // NaN as well
    if (scaled >= 255.0) return 255;
    return static_cast<int>(scaled);
}

// Sets `count` values from `first` to 0, 0, 0 (all bytes zero). A long run's whole cache lines are
// written past the caches: plain stores would first read each line in, and the background's zeros
// are megabytes that no later step reads soon (the gradient and the samples read inside the mask).
void clear_lab_run(Oklab* first, std::size_t count) {
    constexpr std::size_t kLine = 64;
    constexpr std::size_t kStreamedRun = 4 * kLine;
    auto* bytes = reinterpret_cast<unsigned char*>(first);
    std::size_t left = count * sizeof(Oklab);
#if defined(__SSE2__)
    if (left >= kStreamedRun) {
        const std::size_t head = (kLine - reinterpret_cast<std::uintptr_t>(bytes) % kLine) % kLine;
        std::memset(bytes, 0, head);
        bytes += head;
        left -= head;
        const __m128i zero = _mm_setzero_si128();
        for (; left >= kLine; bytes += kLine, left -= kLine) {
            auto* line = reinterpret_cast<__m128i*>(bytes);
            _mm_stream_si128(line, zero);
            _mm_stream_si128(line + 1, zero);
            _mm_stream_si128(line + 2, zero);
            _mm_stream_si128(line + 3, zero);
        }
    }
#endif
    std::memset(bytes, 0, left);
}

// One value in each page of a run of `count` values left unset (and the last one): the planes' pages
// are then all faulted in while the planes are made, side by side on their threads, as when the run
// is written whole. A page no thread touches now would be faulted in later by whichever thread first
// writes it, while the others of its round wait: the clearing for a second colour, or the next, larger
// design whose planes take the same kept blocks.
template <class T>
void touch_pages(T* first, std::size_t count) {
    if (count == 0) return;
    constexpr std::size_t kStep = 4096 / sizeof(T);
    for (std::size_t k = 0; k < count; k += kStep) first[k] = T{};
    first[count - 1] = T{};
}

// How a row's background runs are written: streamed past the caches (a row of the plane's own, whose
// zeros no later step reads soon), stored plainly (a neighbour's edge row made for the gradient,
// read at once), or left unset (a plane whose background is cleared later, if at all), its pages
// touched.
enum class RowBackground { streamed, stored, unset };

// Sets the background's runs of one row of `count` pixels, those where the mask is 0, to 0, 0, 0,
// and the row's gradient to 0 when none of its pixels is in the mask.
void clear_row_background(const std::uint8_t* mask, std::size_t count, Oklab* lab, float* gradient) {
    for (std::size_t i = 0; i < count; ++i) {
        if (mask[i] != 0) continue;
        std::size_t stop = i + 1;
        while (stop + 8 <= count && eight_bytes_at(mask + stop) == 0) stop += 8;
        while (stop < count && mask[stop] == 0) ++stop;
        clear_lab_run(lab + i, stop - i);
        if (i == 0 && stop == count) std::fill_n(gradient, count, 0.0f);
        i = stop - 1;
    }
}

// The Oklab values of one row of `count` pixels into `lab`; returns the row's number of mask pixels.
std::size_t fill_oklab_row(const std::uint8_t* mask, const std::uint8_t* rgba, std::size_t count,
                           const std::array<double, 256>& table, Oklab* lab, RowBackground background_write) {
    // Flat artwork repeats the same bytes over long runs; the previous pixel's result is exact.
    std::uint32_t last_rgb = 0xffffffffu;
    Oklab last{0.0, 0.0, 0.0};
    std::size_t background = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (mask[i] == 0) {
            // The whole run of background from here, passed eight pixels at a time.
            std::size_t stop = i + 1;
            while (stop + 8 <= count && eight_bytes_at(mask + stop) == 0) stop += 8;
            while (stop < count && mask[stop] == 0) ++stop;
            background += stop - i;
            if (background_write == RowBackground::streamed) {
                clear_lab_run(lab + i, stop - i);
            } else if (background_write == RowBackground::stored) {
                std::memset(static_cast<void*>(lab + i), 0, (stop - i) * sizeof(Oklab));
            } else {
                touch_pages(lab + i, stop - i);
            }
            i = stop - 1;
            continue;
        }
        const std::uint8_t* px = rgba + 4 * i;
        const std::uint32_t rgb = std::uint32_t{px[0]} | std::uint32_t{px[1]} << 8 | std::uint32_t{px[2]} << 16;
        if (rgb != last_rgb) {
            last = linear_srgb_to_oklab(table[px[0]], table[px[1]], table[px[2]]);
            last_rgb = rgb;
        }
        lab[i] = last;
#if defined(__SSE2__)
        // The pixels after it, four at a time while all four lie in the mask with its colour bytes
        // (a pixel's bytes in memory order are the word's from the low end).
        const __m128i colour = _mm_set1_epi32(static_cast<int>(last_rgb));
        const __m128i colour_bytes = _mm_set1_epi32(0x00ffffff);
        while (i + 5 <= count && no_zero_byte_of_four(four_bytes_at(mask + i + 1))) {
            const __m128i words =
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + 4 * (i + 1))), colour_bytes);
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(words, colour)) != 0xffff) break;
            lab[i + 1] = last;
            lab[i + 2] = last;
            lab[i + 3] = last;
            lab[i + 4] = last;
            i += 4;
        }
#endif
    }
    return count - background;
}

// The Sobel magnitude at column x of a row whose Oklab rows above, at and below are given.
float sobel_magnitude(const Oklab* up_row, const Oklab* mid_row, const Oklab* down_row, std::size_t x) {
    const Oklab* up = up_row + x;
    const Oklab* mid = mid_row + x;
    const Oklab* down = down_row + x;
    double sum = 0.0;
    const auto channel = [&](double Oklab::*c) {
        const double gx =
            ((up[1].*c + 2.0 * (mid[1].*c) + down[1].*c) - (up[-1].*c + 2.0 * (mid[-1].*c) + down[-1].*c)) / 8.0;
        const double gy =
            ((down[-1].*c + 2.0 * (down[0].*c) + down[1].*c) - (up[-1].*c + 2.0 * (up[0].*c) + up[1].*c)) / 8.0;
        sum += gx * gx + gy * gy;
    };
    channel(&Oklab::L);
    channel(&Oklab::a);
    channel(&Oklab::b);
    return static_cast<float>(std::sqrt(sum));
}

// The colour bytes of a pixel as one word, its alpha left out: the Oklab value of a pixel in the mask
// is theirs alone.
constexpr std::uint32_t kColourBytes = std::bit_cast<std::uint32_t>(std::array<std::uint8_t, 4>{0xff, 0xff, 0xff, 0});
std::uint32_t colour_word(const std::uint8_t* px) {
    std::uint32_t word = 0;
    std::memcpy(&word, px, sizeof word);
    return word & kColourBytes;
}

// The gradient and interior flags of row y; every element of the row is written, and each interior
// pixel is counted into `counts` by its gradient as count_regime_pixels counts it. lab_up and lab_down
// are the Oklab rows above and below (read only for a row with both). The 3 x 3 block of a pixel is
// taken as its three columns, each seen once as the row goes by: whether its three mask bytes are
// non-zero, and whether its three colours are the same. A block of nine equal colours has nine equal
// Oklab values, whose Sobel differences are each that of two equal sums, exactly +0, as is the
// magnitude: flat artwork is mostly such blocks.
void fill_gradient_row(std::size_t y, std::span<const std::uint8_t> mask, std::span<const std::uint8_t> rgba,
                       std::size_t w, std::size_t h, const Oklab* lab_up, const Oklab* lab_mid, const Oklab* lab_down,
                       PixelPlanes& planes, ImageStatistics& counts) {
    float* gradient = planes.gradient.data() + y * w;
    std::uint8_t* interior = planes.interior.data() + y * w;
    std::fill(gradient, gradient + w, 0.0f);
    std::fill(interior, interior + w, std::uint8_t{0});
    if (y == 0 || y + 1 >= h || w < 3) return;
    const std::uint8_t* mask_up = mask.data() + (y - 1) * w;
    const std::uint8_t* mask_mid = mask_up + w;
    const std::uint8_t* mask_down = mask_mid + w;
    const std::uint8_t* up = rgba.data() + 4 * (y - 1) * w;
    const std::uint8_t* mid = up + 4 * w;
    const std::uint8_t* down = mid + 4 * w;
    const auto inside = [&](std::size_t x) { return mask_up[x] != 0 && mask_mid[x] != 0 && mask_down[x] != 0; };
    // Only asked of a column inside the mask; a column outside it is never part of a block.
    const auto one_colour = [&](std::size_t x) {
        const std::uint32_t c = colour_word(mid + 4 * x);
        return colour_word(up + 4 * x) == c && colour_word(down + 4 * x) == c;
    };
    bool in_left = inside(0);
    bool in_mid = inside(1);
    bool flat_left = in_left && one_colour(0);
    bool flat_mid = in_mid && one_colour(1);
    for (std::size_t x = 1; x + 1 < w; ++x) {
        // Column x outside the mask, and the row's mask bytes of columns x + 1 .. x + 8 all zero: each
        // of the pixels x .. x + 7 has a column of its block outside, and the pixel x + 8 sees its left
        // and middle columns outside. Background is passed so, eight pixels at a time.
        if (!in_mid && x + 9 <= w && eight_bytes_at(mask_mid + x + 1) == 0) {
            in_left = false;
            flat_left = false;
            flat_mid = false;
            x += 7;
            continue;
        }
#if defined(__SSE2__)
        // Columns x - 1 and x inside the mask and of one colour: when columns x + 1 .. x + 4 are
        // too, with the same colour, the blocks of x .. x + 3 are flat, their gradient the row's
        // +0, and the columns the next pixel sees stay inside and of one colour.
        if (in_left && in_mid && flat_left && flat_mid && x + 5 <= w) {
            const std::uint32_t c = colour_word(mid + 4 * x);
            const __m128i colour = _mm_set1_epi32(static_cast<int>(c));
            const __m128i colour_bytes = _mm_set1_epi32(0x00ffffff);
            const auto four_of_colour = [&](const std::uint8_t* row) {
                const __m128i words =
                    _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * (x + 1))), colour_bytes);
                return _mm_movemask_epi8(_mm_cmpeq_epi32(words, colour)) == 0xffff;
            };
            if (colour_word(mid + 4 * (x - 1)) == c && no_zero_byte_of_four(four_bytes_at(mask_up + x + 1)) &&
                no_zero_byte_of_four(four_bytes_at(mask_mid + x + 1)) &&
                no_zero_byte_of_four(four_bytes_at(mask_down + x + 1)) && four_of_colour(up) && four_of_colour(mid) &&
                four_of_colour(down)) {
                // Their gradient +0 is below every threshold: each interior one is flat and low.
                std::uint64_t inside_count = 0;
                for (std::size_t k = x; k < x + 4; ++k) {
                    const bool opaque = mid[4 * k + 3] >= 240;
                    interior[k] = opaque ? 1 : 0;
                    inside_count += opaque ? 1 : 0;
                }
                counts.flat += inside_count;
                counts.low += inside_count;
                x += 3;
                continue;
            }
        }
#endif
        const bool in_right = inside(x + 1);
        const bool flat_right = in_right && one_colour(x + 1);
        if (in_left && in_mid && in_right) {
            const std::uint32_t c = colour_word(mid + 4 * x);
            const bool flat = flat_left && flat_mid && flat_right && colour_word(mid + 4 * (x - 1)) == c &&
                              colour_word(mid + 4 * (x + 1)) == c;
            const float g = flat ? 0.0f : sobel_magnitude(lab_up, lab_mid, lab_down, x);
            gradient[x] = g;
            if (mid[4 * x + 3] >= 240) {
                interior[x] = 1;
                if (gradient_below(g, 0.015)) {
                    ++counts.flat;
                } else if (gradient_below(g, 0.085)) {
                    ++counts.mid;
                }
                if (gradient_below(g, 0.045)) ++counts.low;
            }
        }
        in_left = in_mid;
        in_mid = in_right;
        flat_left = flat_mid;
        flat_mid = flat_right;
    }
}

// The three planes of the rows of one band and the regime's counts of its pixels (those of
// count_regime_pixels over the band), row by row: the Oklab row below, then the gradient and flags of
// the row, each pixel counted as it is made, while its values are at hand. The edge rows of the bands
// above and below are converted here as well, into rows of the band's own, so that no band waits for
// another; they are the same bytes' values, and not counted here.
void fill_plane_band(ItemRange rows, std::span<const std::uint8_t> mask, std::span<const std::uint8_t> rgba,
                     std::size_t w, std::size_t h, const std::array<double, 256>& table, PlaneBackground background,
                     PixelPlanes& planes, ImageStatistics& counts) {
    counts = ImageStatistics{};
    if (rows.begin == rows.end) return;
    const auto lab_row = [&](std::size_t y) { return planes.lab.data() + y * w; };
    const RowBackground own = background == PlaneBackground::cleared ? RowBackground::streamed : RowBackground::unset;
    const auto convert = [&](std::size_t y, Oklab* out, RowBackground background_write) {
        return fill_oklab_row(mask.data() + y * w, rgba.data() + 4 * y * w, w, table, out, background_write);
    };
    // The rows above and below the band, each written whole before it is read: no element needs a
    // value first.
    std::unique_ptr<Oklab[]> edge_rows;
    const auto edge = [&](std::size_t k) {
        if (!edge_rows) edge_rows.reset(new Oklab[2 * w]);
        return edge_rows.get() + k * w;
    };
    // The mask pixels of the row whose gradient is made next, and of the row after it.
    std::size_t row_pixels = convert(rows.begin, lab_row(rows.begin), own);
    std::size_t next_row_pixels = 0;
    counts.mask_pixels += row_pixels;
    const Oklab* up = nullptr;
    if (rows.begin > 0 && rows.begin + 1 < h && w >= 3) {
        Oklab* above = edge(0);
        convert(rows.begin - 1, above, RowBackground::stored);
        up = above;
    }
    for (std::size_t y = rows.begin; y < rows.end; ++y) {
        const Oklab* down = nullptr;
        if (y + 1 < rows.end) {
            next_row_pixels = convert(y + 1, lab_row(y + 1), own);
            counts.mask_pixels += next_row_pixels;
            down = lab_row(y + 1);
        } else if (y + 1 < h && y > 0 && w >= 3) {
            Oklab* below = edge(1);
            convert(y + 1, below, RowBackground::stored);
            down = below;
        }
        if (row_pixels != 0 || background == PlaneBackground::cleared) {
            fill_gradient_row(y, mask, rgba, w, h, up, lab_row(y), down, planes, counts);
        } else {
            // No pixel of the row is in the mask: its flags are 0, its gradient 0 with the background.
            std::fill_n(planes.interior.data() + y * w, w, std::uint8_t{0});
            touch_pages(planes.gradient.data() + y * w, w);
        }
        row_pixels = next_row_pixels;
        up = lab_row(y);
    }
#if defined(__SSE2__)
    // The streamed lines are seen by the workers after this one's end like every other store.
    _mm_sfence();
#endif
}

}  // namespace

ColorStageSettings read_color_stage_settings(const nlohmann::json& settings) {
    ColorStageSettings out;
    const nlohmann::json* original70 = member(settings, "originalMode70");
    const nlohmann::json* mode = member(settings, "mode");
    if (is_true_boolean(original70)) {
        out.mode = "original";
    } else if (mode != nullptr && mode->is_string()) {
        out.mode = mode->get<std::string>();
    }
    out.original = out.mode == "original";
    if (const nlohmann::json* single = member(settings, "singleColor"); single != nullptr && single->is_string()) {
        out.single_color = single->get<std::string>();
    }
    if (const nlohmann::json* only = member(settings, "onlySelected"); only != nullptr && only->is_boolean()) {
        out.only_selected = only->get<bool>();
    }
    if (const nlohmann::json* ids = member(settings, "allowedIds"); ids != nullptr && ids->is_array()) {
        for (const nlohmann::json& id : *ids) {
            if (id.is_string()) out.allowed_ids.push_back(id.get<std::string>());
        }
    }
    if (out.mode == "limited") {
        const std::optional<std::uint64_t> v = unsigned_value(member(settings, "maxColors"));
        out.budget = v ? clamp_budget(*v, 1) : 4;
    } else if (out.original) {
        const std::optional<std::uint64_t> v = unsigned_value(member(settings, "originalCap70"));
        out.budget = v ? clamp_budget(*v, 2) : 8;
    } else {
        out.budget = 8;
    }
    return out;
}

std::vector<AllowedColor> build_allowed_palette(const ColorStageSettings& settings) {
    const auto named = [&](std::string_view name) {
        return std::find(settings.allowed_ids.begin(), settings.allowed_ids.end(), name) != settings.allowed_ids.end();
    };
    const bool selecting =
        settings.only_selected &&
        std::any_of(NAMED_STONE_COLORS.begin(), NAMED_STONE_COLORS.end(), [&](const auto& row) { return named(row.name); });
    std::vector<AllowedColor> out;
    for (const NamedStoneColor& row : NAMED_STONE_COLORS) {
        if (selecting && !named(row.name)) continue;
        out.push_back(AllowedColor{row.name, row.hex, parse_hex_oklab(row.hex)});
    }
    return out;
}

std::expected<PixelPlanes, std::string> build_pixel_planes(std::span<const std::uint8_t> rgba,
                                                           std::span<const std::uint8_t> mask, std::size_t width,
                                                           std::size_t height, std::size_t workers,
                                                           const CancelFlag& cancel,
                                                           const std::function<void()>& beside,
                                                           PlaneRegimeCounts* counts, PlaneBackground background) {
    const std::size_t total = width * height;  // the caller has checked the raster's size
    workers = std::max<std::size_t>(workers, 1);
    PixelPlanes planes;
    planes.width = width;
    planes.height = height;
    planes.lab.resize(total);
    planes.gradient.resize(total);
    planes.interior.resize(total);
    const std::array<double, 256> table = srgb_linear_table();

    // Blocks of rows taken by whichever thread is free, the calling thread among them once its own
    // work beside is done (without such work it waits, as the stage's threads are its workers): a
    // block of artwork costs several times one of background, and bands of equal rows would leave the
    // workers of the background idle while those of the ink still work. Each block is one counted
    // range, its edge rows converted twice (once for itself). They are handed out across the raster,
    // the first of each of `workers` stripes first: blocks taken at once lie apart, where neighbours
    // taken together would share the fresh huge pages of a first generation, their threads waiting
    // for each other's faults.
    const std::size_t block_rows =
        std::max(kLeastPlaneBlockRows, height / (workers * kPlaneBlocksPerWorker) + 1);
    FreeBlocks blocks(total == 0 ? 0 : height, block_rows);
    const std::size_t stripes = std::max<std::size_t>(1, std::min(workers, blocks.count()));
    const std::size_t per_stripe = (blocks.count() + stripes - 1) / stripes;
    std::vector<std::size_t> handed;
    handed.reserve(blocks.count());
    for (std::size_t at = 0; at < per_stripe; ++at) {
        for (std::size_t stripe = 0; stripe < stripes; ++stripe) {
            if (stripe * per_stripe + at < blocks.count()) handed.push_back(stripe * per_stripe + at);
        }
    }
    std::vector<ImageStatistics> counted(blocks.count());
    const auto take_blocks = [&] {
        ItemRange taken;
        while (blocks.take(taken)) {
            const std::size_t block = handed[blocks.index_of(taken)];
            const ItemRange rows{block * block_rows, std::min(height, (block + 1) * block_rows)};
            fill_plane_band(rows, mask, rgba, width, height, table, background, planes, counted[block]);
        }
    };
    try {
        const std::size_t threads = std::min(workers, blocks.count());
        if (beside) {
            run_scoped_workers(threads, [&](std::size_t) { take_blocks(); }, [&] {
                beside();
                take_blocks();
            });
        } else if (threads != 0) {
            run_scoped_workers(threads, [&](std::size_t) { take_blocks(); });
        }
    } catch (...) {
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
    if (is_cancelled(cancel)) return std::unexpected(std::string(kNextGenCancelled));
    if (counts != nullptr) {
        counts->ranges.clear();
        counts->ranges.reserve(blocks.count());
        for (std::size_t k = 0; k < blocks.count(); ++k) {
            counts->ranges.push_back(ItemRange{k * block_rows * width, std::min(height, (k + 1) * block_rows) * width});
        }
        counts->counts = std::move(counted);
    }
    return planes;
}

std::expected<void, std::string> clear_plane_background(PixelPlanes& planes, std::span<const std::uint8_t> mask,
                                                     std::size_t workers) {
    const std::size_t w = planes.width;
    const std::size_t h = planes.height;
    workers = std::max<std::size_t>(workers, 1);
    FreeBlocks blocks(w == 0 ? 0 : h, std::max(kLeastPlaneBlockRows, h / (workers * kPlaneBlocksPerWorker) + 1));
    const auto take_blocks = [&] {
        ItemRange rows;
        while (blocks.take(rows)) {
            for (std::size_t y = rows.begin; y < rows.end; ++y) {
                clear_row_background(mask.data() + y * w, w, planes.lab.data() + y * w, planes.gradient.data() + y * w);
            }
        }
#if defined(__SSE2__)
        _mm_sfence();
#endif
    };
    try {
        const std::size_t threads = std::min(workers, blocks.count());
        if (threads > 1) {
            run_scoped_workers(threads - 1, [&](std::size_t) { take_blocks(); }, take_blocks);
        } else {
            take_blocks();
        }
    } catch (...) {
        return std::unexpected(nextgen_worker_failure(std::current_exception()));
    }
    return {};
}

ImageStatistics classify_image_regime(const PixelPlanes& planes, std::span<const std::uint8_t> mask) {
    return classify_regime_counts(count_regime_pixels(planes, mask, 0, planes.width * planes.height));
}

ImageStatistics count_regime_pixels(const PixelPlanes& planes, std::span<const std::uint8_t> mask, std::size_t begin,
                                    std::size_t end) {
    ImageStatistics s;
    for (std::size_t i = begin; i < end; ++i) {
        if (mask[i] == 0) {
            // Background is passed eight pixels at a time.
            while (i + 9 <= end && eight_bytes_at(mask.data() + i + 1) == 0) i += 8;
            continue;
        }
#if defined(__SSE2__)
        // Inside the ink, four pixels at a time: the same three ordered comparisons lane by lane (a
        // NaN gradient is below none of them), counted for the interior lanes.
        if (i + 4 <= end && no_zero_byte_of_four(four_bytes_at(mask.data() + i))) {
            const std::uint32_t inside_bytes = four_bytes_at(planes.interior.data() + i);
            const __m128i zero = _mm_setzero_si128();
            const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(inside_bytes));
            const __m128i lanes = _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero);
            const __m128 inside = _mm_castsi128_ps(_mm_xor_si128(_mm_cmpeq_epi32(lanes, zero), _mm_set1_epi32(-1)));
            const __m128 g = _mm_loadu_ps(planes.gradient.data() + i);
            const __m128 flat = _mm_and_ps(inside, _mm_cmplt_ps(g, _mm_set1_ps(static_cast<float>(0.015))));
            const __m128 below_mid = _mm_and_ps(inside, _mm_cmplt_ps(g, _mm_set1_ps(static_cast<float>(0.085))));
            const __m128 low = _mm_and_ps(inside, _mm_cmplt_ps(g, _mm_set1_ps(static_cast<float>(0.045))));
            s.mask_pixels += 4;
            s.flat += lanes_set(_mm_movemask_ps(flat));
            s.mid += lanes_set(_mm_movemask_ps(_mm_andnot_ps(flat, below_mid)));
            s.low += lanes_set(_mm_movemask_ps(low));
            i += 3;
            continue;
        }
#endif
        ++s.mask_pixels;
        if (planes.interior[i] == 0) continue;
        const float g = planes.gradient[i];
        if (gradient_below(g, 0.015)) {
            ++s.flat;
        } else if (gradient_below(g, 0.085)) {
            ++s.mid;
        }
        if (gradient_below(g, 0.045)) ++s.low;
    }
    return s;
}

ImageStatistics classify_regime_counts(ImageStatistics s) {
    const double m = static_cast<double>(std::max<std::uint64_t>(s.mask_pixels, 1));
    s.flat_fraction = static_cast<double>(s.flat) / m;
    s.mid_fraction = static_cast<double>(s.mid) / m;
    if (s.flat_fraction >= 0.78 && s.mid_fraction < 0.16) {
        s.regime = "flat_graphic";
        s.global_flat = true;
    } else if (s.flat_fraction >= 0.3 && s.mid_fraction >= 0.12) {
        s.regime = "mixed_regime";
    } else {
        s.regime = "continuous_tone";
    }
    return s;
}

Oklab parse_hex_oklab(std::string_view text) {
    int r = 24;
    int g = 24;
    int b = 24;
    if (text.size() > 6 && text.front() == '#') {
        r = hex_pair_or_24(text, 1);
        g = hex_pair_or_24(text, 3);
        b = hex_pair_or_24(text, 5);
    }
    return palette_rgb_to_oklab(r, g, b);
}

std::string oklab_color_text(Oklab lab) {
    const double l_root = lab.L + 0.3963377774 * lab.a + 0.2158037573 * lab.b;
    const double m_root = lab.L - 0.1055613458 * lab.a - 0.0638541728 * lab.b;
    const double s_root = lab.L - 0.0894841775 * lab.a - 1.2914855480 * lab.b;
    const double l = l_root * l_root * l_root;
    const double m = m_root * m_root * m_root;
    const double s = s_root * s_root * s_root;
    const double r = 4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s;
    const double g = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s;
    const double b = -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "#";
    for (const double channel : {r, g, b}) {
        const int v = channel_byte(channel);
        text.push_back(kDigits[v >> 4]);
        text.push_back(kDigits[v & 15]);
    }
    return text;
}

}  // namespace corv
