#pragma once
// compute_window_distance_field's values node by node, each computed when it is asked for: for a
// caller that reads a few thousand nodes of a window of a million, where the whole field would cost a
// hundred times the reads and a team of workers to write it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "contour/edt.hpp"

namespace corv {

class WindowNodeDistances {
public:
    // The largest far value taken: every distance along a column then fits a byte, and every square
    // 16 bits.
    static constexpr std::uint32_t kMaxFar = 255;

    // The window of w x h pixels of `mask` (row-major, non-zero = foreground), `far` taken into
    // [1, kMaxFar]. Only the distances along each pixel column are computed here, in two sweeps on
    // the calling thread. nullopt means cancelled.
    static std::optional<WindowNodeDistances> prepare(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                      std::uint64_t h, std::uint32_t far, CancelSignal cancel);

    std::uint64_t lattice_columns() const { return 2 * w_ + 1; }
    std::uint64_t lattice_rows() const { return 2 * h_ + 1; }
    // The values of the four nodes (row, column), (row, column + 1), (row + 1, column) and
    // (row + 1, column + 1), in that order, as compute_window_distance_field gives them with the same
    // far value: row + 1 <= 2h, column + 1 <= 2w.
    std::array<std::uint32_t, 4> square_at(std::uint64_t row, std::uint64_t column) const;

private:
    WindowNodeDistances() = default;

    std::uint64_t w_ = 0;
    std::uint64_t h_ = 0;
    std::uint32_t far_ = 1;
    // Pixel (r, c)'s distance in half-steps from its centre to the nearest background node of its
    // lattice column, stopped at far, at [r * stride_ + margin_ + c]: a byte each, so that a window of
    // a few hundred thousand pixels stays in a core's own cache while a run reads it at random.
    // `margin_` bytes of far on each side of a row let a node's columns be read in whole groups of
    // eight wherever it lies.
    std::uint64_t stride_ = 0;
    std::uint64_t margin_ = 0;
    std::vector<std::uint8_t, FieldAllocator<std::uint8_t>> columns_;
    // Per lattice row a square may start on (2h of them), what its square reads: the first and last
    // column whose distance is below far in any of its three pixel rows (first > last for none; a
    // node of the square lies nearer than far to a background node only within far across of those),
    // and where those rows start in columns_ (the centre row's pixel row, and the two pixel rows
    // beside the edge row). Found once here, a square's place in them takes no branch on its row's
    // parity, which is a coin for the points a run measures.
    struct SquareRows {
        std::int64_t near_first;
        std::int64_t near_last;
        std::uint64_t centre;
        std::uint64_t above;
        std::uint64_t below;
    };
    std::vector<SquareRows> square_rows_;
    // The D^2 of the columns a square reads, for its first and its second column of nodes, by the
    // parity of the first column's place (D: the distance across from the node to the nearest lattice
    // column of a pixel), `count_` of them. A square reads them in rings outwards from `centre_`;
    // beyond_[parity][t] is the least D^2 of the columns outside rings 0 .. t.
    std::uint64_t count_ = 0;
    std::uint64_t centre_ = 0;
    std::array<std::vector<std::uint16_t>, 4> across_;
    std::array<std::vector<std::uint32_t>, 2> beyond_;
};

}  // namespace corv
