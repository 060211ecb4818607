/*
 * Turns a portrait's density and feature masks into stones on a hexagonal lattice. The bank is
 * built first: the blurred density and the subject's distance field are read at the lattice
 * centres, and each cell becomes outside, open, excluded or forced. Selection sees only that bank,
 * so it has to be given the frame, diameter and gap the bank was built with. Both halves share the
 * stored centres, rounded to six decimals so that integer arithmetic can check what floating-point
 * code placed.
 */
#include "portrait/stone_placement.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "portrait/cv_operations.hpp"
#include "portrait/exact_lengths.hpp"
#include "common/physical_settings.hpp"

namespace corv {
namespace {

// The lattice is drawn a hundred-thousandth of a millimetre wider than the exact pitch, so that
// rounding the centres to millionths never brings two of them closer than the pitch.
constexpr double kPitchMargin = 0.00001;

// The value written with exactly six decimals and read back. Never through the C library's
// formatting: the desktop runs in the user's locale, whose decimal comma would break the round trip.
double round_to_millionths(double v) {
    // Room for any finite double: the largest has 309 digits before the point, which makes 317
    // characters with sign, point and six decimals.
    char text[400];
    const auto written = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 6);
    double out = v;
    std::from_chars(text, written.ptr, out);
    return out;
}

bool any_set(std::span<const std::uint8_t> mask) {
    return std::any_of(mask.begin(), mask.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace

double minimum_portrait_gap(double diameter) { return minimum_stone_gap(diameter); }

std::expected<CandidateBank, std::string> build_candidate_bank(const SourceField& field, kv_cv_gaussian640_fn gaussian,
                                                               kv_cv_distance640_fn distance, double frame,
                                                               double diameter, double gap) {
    // A diameter not above the frame makes both counts below at least 1, and the lower bounds keep
    // the divisors above zero.
    const bool usable = std::isfinite(frame) && std::isfinite(diameter) && std::isfinite(gap) && frame >= 10 &&
                        frame <= 600 && diameter >= 0.8 && diameter <= 12 && diameter <= frame && gap <= 10 &&
                        gap >= minimum_portrait_gap(diameter);
    if (!usable) return std::unexpected(std::string("Unsupported physical candidate configuration"));
    const double pitch = diameter + gap + kPitchMargin;
    // With odd rows shifted half a pitch, this step puts neighbours in adjacent rows exactly one
    // pitch apart too. Frame 100, diameter 2 and gap 0.51 give a pitch of 2.51001, 40 columns and
    // 46 rows.
    const double row_step = std::sqrt(3.0) / 2 * pitch;
    const double col_count = std::floor((frame - diameter) / pitch) + 1;
    const double row_count = std::floor((frame - diameter) / row_step) + 1;
    if (col_count > kMaxBankSide || row_count > kMaxBankSide) {
        return std::unexpected(std::string("Candidate bank exceeds bounded domain"));
    }

    // Pixels per millimetre: 6.4 for a frame of 100, so a stone of diameter 2 has a radius of 6.4
    // px, a blur of 0.3 x 6.4 = 1.92 and a clearance of 6.95 px.
    const double s = kPortraitSide / frame;
    const double r = diameter / 2;
    const double r_px = s * r;
    const auto smoothed = gaussian_blur640(gaussian, field.density, std::clamp(0.3 * r_px, 0.5, 7.0));
    if (!smoothed) return std::unexpected(smoothed.error());
    const auto inside = distance_field640(distance, field.subject);
    if (!inside) return std::unexpected(inside.error());
    const bool has_dark = any_set(field.dark);
    const bool has_light = any_set(field.light);
    const std::optional<MaskRowSpans> dark = has_dark ? std::optional<MaskRowSpans>(field.dark) : std::nullopt;
    const std::optional<MaskRowSpans> light = has_light ? std::optional<MaskRowSpans>(field.light) : std::nullopt;
    const float clearance = static_cast<float>(r_px) + 0.55f;
    // The rounded centre, not the drawn one, is what the exact frame test of selection sees.
    const double last_centre = frame - r;

    CandidateBank bank;
    bank.rows = static_cast<int>(row_count);
    bank.cols = static_cast<int>(col_count);
    // A column's centre depends only on whether its row is shifted: its stored value and its pixel
    // column are worked out once for even rows and once for odd ones.
    std::vector<double> column_stored(2 * static_cast<std::size_t>(bank.cols));
    std::vector<double> column_px(column_stored.size());
    for (int odd = 0; odd < 2; ++odd) {
        const double shift = odd == 1 ? pitch / 2 : 0.0;
        for (int l = 0; l < bank.cols; ++l) {
            const std::size_t c = static_cast<std::size_t>(odd) * static_cast<std::size_t>(bank.cols) + static_cast<std::size_t>(l);
            // The shift can push an odd row's last column past the frame: with the 40 columns
            // above, l = 39 gives 1 + 97.89039 + 1.255005 = 100.145395, and the cell stays
            // outside.
            const double x = r + l * pitch + shift;
            column_stored[c] = round_to_millionths(x);
            column_px[c] = std::nearbyint(x * s);
        }
    }
    bank.cells.reserve(static_cast<std::size_t>(bank.rows) * static_cast<std::size_t>(bank.cols));
    for (int k = 0; k < bank.rows; ++k) {
        const double y = r + k * row_step;
        const double stored_y = round_to_millionths(y);
        const double py = std::nearbyint(y * s);
        const std::size_t columns = static_cast<std::size_t>(k % 2) * static_cast<std::size_t>(bank.cols);
        for (int l = 0; l < bank.cols; ++l) {
            CandidateCell cell;
            cell.x = column_stored[columns + static_cast<std::size_t>(l)];
            cell.y = stored_y;
            const double px = column_px[columns + static_cast<std::size_t>(l)];
            // The pixel tests must come before the planes are indexed. Rejected cells are still
            // stored, because selection finds a cell by its row and column.
            if (py > kPortraitLast || px > kPortraitLast || cell.x > last_centre || cell.y > last_centre) {
                bank.cells.push_back(cell);
                continue;
            }
            const std::size_t at = static_cast<std::size_t>(py) * kPortraitSide + static_cast<std::size_t>(px);
            if ((*inside)[at] < clearance) {
                bank.cells.push_back(cell);
                continue;
            }
            const double density = (*smoothed)[at];
            // Dark is tested first, so a disc that covers enough of both masks is forced, not
            // excluded.
            if (dark && dark->disc_coverage(s, r, cell.x, cell.y) >= 0.14) {
                cell.kind = CandidateKind::Forced;
                // The high level keeps the error a forced stone diffuses small: with none
                // incoming, 0.96 leaves -0.04, where a density of 0.2 would leave -0.8 before
                // clamping.
                cell.level = std::max(density, 0.96);
            } else if (light && light->disc_coverage(s, r, cell.x, cell.y) >= 0.22) {
                cell.kind = CandidateKind::Excluded;
            } else {
                cell.kind = CandidateKind::Open;
                cell.level = density;
            }
            // The lowest bit of the kind: Open (1) and Forced (3) give 1, Outside (0) and Excluded
            // (2) give 0. Renumbering the enum would break this.
            cell.admissible = static_cast<std::uint8_t>(cell.kind) & 1;
            bank.cells.push_back(cell);
        }
    }
    return bank;
}

std::expected<std::vector<PortraitStone>, std::string> select_portrait_stones(const CandidateBank& bank, double frame,
                                                                              double diameter, double gap) {
    const auto F = to_exact_micro(frame);
    if (!F) return std::unexpected(F.error());
    const auto D = to_exact_micro(diameter);
    if (!D) return std::unexpected(D.error());
    const auto Gp = to_exact_micro(gap);
    if (!Gp) return std::unexpected(Gp.error());
    // An even diameter halves without a remainder, which keeps the frame test below exact.
    if (*D <= 0 || *D % 2 != 0 || *Gp <= 0) return std::unexpected(std::string("Unsupported exact physical radius or gap"));
    const std::int64_t R = *D / 2;
    const int rows = bank.rows;
    const int cols = bank.cols;
    // Everything below indexes by row and column, so the cell count must agree with both. An empty
    // bank passes here and fails later for want of stones.
    if (rows < 0 || cols < 0 || bank.cells.size() != static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols)) {
        return std::unexpected(std::string("No representable stones; retain original and existing design"));
    }
    const auto cell_at = [&](int i, int j) -> const CandidateCell& {
        return bank.cells[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(j)];
    };

    // One border slot on each side of a row and one extra row take the error that leaves the bank.
    const std::size_t stride = static_cast<std::size_t>(cols) + 2;
    std::vector<double> error((static_cast<std::size_t>(rows) + 1) * stride, 0.0);
    const auto slot = [&](int i, int j) -> double& {
        return error[static_cast<std::size_t>(i) * stride + static_cast<std::size_t>(j + 1)];
    };
    std::vector<std::uint8_t> chosen(bank.cells.size(), 0);
    const auto chosen_at = [&](const std::vector<std::uint8_t>& plane, int i, int j) {
        return plane[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(j)];
    };

    for (int i = 0; i < rows; ++i) {
        const bool forward = i % 2 == 0;
        const int step = forward ? 1 : -1;
        for (int n = 0; n < cols; ++n) {
            const int j = forward ? n : cols - 1 - n;
            const CandidateCell& cell = cell_at(i, j);
            if (cell.admissible == 0) {
                // Error that reaches an inadmissible cell ends here; the cell hands nothing on.
                slot(i, j) = 0;
                continue;
            }
            const auto X = to_exact_micro(cell.x);
            if (!X) return std::unexpected(X.error());
            const auto Y = to_exact_micro(cell.y);
            if (!Y) return std::unexpected(Y.error());
            if (*X < R || *Y < R || *X + R > *F || *Y + R > *F) {
                return std::unexpected(std::string("Admitted circle exceeds exact frame"));
            }
            const double e = std::clamp(slot(i, j), -0.34, 0.34);
            const bool forced = cell.kind == CandidateKind::Forced;
            bool take = false;
            if (forced || cell.level >= 0.87) {
                take = true;
            } else if (cell.level < 0.11) {
                // A faint cell takes no stone whatever error it received, and drops both that
                // error and its own tone.
                continue;
            } else {
                // A level of 0.45 with error 0.06 makes 0.51 and takes a stone. The remainder of
                // -0.49 is limited to -0.42, and 0.88 x 0.48 x -0.42 = -0.177 moves to the next
                // cell, where a level of 0.6 falls to 0.423 and stays empty.
                take = cell.level + e >= 0.5;
            }
            chosen[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(j)] = take ? 1 : 0;
            const double d = std::clamp(e + cell.level - (take ? 1.0 : 0.0), -0.42, 0.42);
            // A forced stone is there for the feature, not for the tone: it takes little from its
            // neighbours' share.
            const double w = forced ? 0.2 : 0.88;
            // The three shares add up to 1, so w alone sets how much error survives. Scan
            // direction and row shift both follow the row's parity, so the two slots below are the
            // cell's lattice neighbours: columns j and j - 1 under an even row, j and j + 1 under
            // an odd one. Changing the direction alone would send error to a cell farther off.
            slot(i, j + step) += w * 0.48 * d;
            slot(i + 1, j) += w * 0.28 * d;
            slot(i + 1, j - step) += w * 0.24 * d;
        }
    }

    // Judged on the scan's result, so that one removal never exposes another.
    std::vector<std::uint8_t> cleaned = chosen;
    for (int i = 0; i < rows; ++i) {
        // An even row lies half a pitch left of the rows around it: its cell 5 meets their columns
        // 4 and 5, while cell 5 of an odd row meets 5 and 6.
        const int shift = i % 2 == 0 ? -1 : 0;
        for (int j = 0; j < cols; ++j) {
            const CandidateCell& cell = cell_at(i, j);
            if (chosen_at(chosen, i, j) == 0 || cell.kind == CandidateKind::Forced || cell.level >= 0.44) continue;
            const auto neighbour = [&](int a, int b) {
                return a >= 0 && a < rows && b >= 0 && b < cols && chosen_at(chosen, a, b) != 0;
            };
            const bool supported = neighbour(i, j - 1) || neighbour(i, j + 1) || neighbour(i - 1, j + shift) ||
                                   neighbour(i - 1, j + shift + 1) || neighbour(i + 1, j + shift) ||
                                   neighbour(i + 1, j + shift + 1);
            if (!supported) cleaned[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(j)] = 0;
        }
    }

    const double radius = 0.5 * diameter;
    std::vector<PortraitStone> stones;
    std::vector<ExactCentre> centres;
    // Fills both lists in step, so the centres put to the proof are those of the stones returned.
    const auto collect = [&](const std::vector<std::uint8_t>& plane) -> std::expected<void, std::string> {
        for (std::size_t c = 0; c < plane.size(); ++c) {
            if (plane[c] == 0) continue;
            const CandidateCell& cell = bank.cells[c];
            const auto X = to_exact_micro(cell.x);
            if (!X) return std::unexpected(X.error());
            const auto Y = to_exact_micro(cell.y);
            if (!Y) return std::unexpected(Y.error());
            stones.push_back({cell.x, cell.y, radius});
            centres.push_back({*X, *Y});
        }
        return {};
    };
    if (auto r = collect(cleaned); !r) return std::unexpected(r.error());
    // A portrait made only of weak isolated stones keeps them rather than come out empty.
    if (stones.empty()) {
        // The first pass appended nothing, so this one cannot add a stone twice.
        if (auto r = collect(chosen); !r) return std::unexpected(r.error());
    }
    if (stones.empty()) return std::unexpected(std::string("No representable stones; retain original and existing design"));
    if (auto proof = check_exact_clearance(centres, *F, *D, *Gp); !proof) return std::unexpected(proof.error());
    return stones;
}

}  // namespace corv
