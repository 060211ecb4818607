#pragma once
// The redistribution tests' layout: a 60 x 60 mm square source ring on an 80 x 80 mm frame, one
// colour region, and a square redistribution_lattice of stones 5 mm apart at a pitch of exactly 4 mm, with the
// stone at redistribution_lattice (5, 5) left out; and the page's round trip of a proposal.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/reason.hpp"
#include "repair/repair_fixture.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv::test {

using nlohmann::json;

inline json redistribution_options() {
    return {{"mode", "fill"}, {"width", 80},   {"height", 80}, {"diameter", 2.5},
            {"holeExtra", 0.5}, {"gap", 1.0}, {"density", 100}};
}

inline json redistribution_model() {
    return {{"paths", json::array({square_path(10, 10, 70, 70)})}, {"ambiguousColors", false}};
}

inline SmartRepairSettings redistribution_context(const json& options = redistribution_options(),
                                                  const json& model = redistribution_model()) {
    return repair_settings(options, repair_source(model));
}

// A generated stone at its home: Smart Repair moves only those (manual work stays protected).
inline json home_stone(double x, double y, int color = 0) {
    return {{"x", x}, {"y", y}, {"color", color}, {"homeX", x}, {"homeY", y}};
}

// The lattice 15 + 5k (k = 0 to 10) on both axes without the stone at lattice (5, 5), in rows.
struct RedistributionLattice {
    std::vector<json> stones;
    std::vector<std::pair<int, int>> cell;  // per stone
    std::uint64_t at(int kx, int ky) const {
        for (std::size_t i = 0; i < cell.size(); ++i)
            if (cell[i] == std::make_pair(kx, ky)) return i;
        throw std::runtime_error("no such stone");
    }
    // The stones of lattice columns and rows lo..hi that exist.
    json patch(int lo, int hi) const {
        json ids = json::array();
        for (int ky = lo; ky <= hi; ++ky)
            for (int kx = lo; kx <= hi; ++kx)
                if (!(kx == 5 && ky == 5)) ids.push_back(at(kx, ky));
        return ids;
    }
};

inline RedistributionLattice redistribution_lattice() {
    RedistributionLattice out;
    for (int ky = 0; ky <= 10; ++ky) {
        for (int kx = 0; kx <= 10; ++kx) {
            if (kx == 5 && ky == 5) continue;
            out.stones.push_back(home_stone(15 + 5 * kx, 15 + 5 * ky));
            out.cell.emplace_back(kx, ky);
        }
    }
    return out;
}

inline json redistribution_ids(json ids) { return {{"redistributionIds", std::move(ids)}, {"protectManual", false}}; }

// What a page sends back: the proposal as ECMAScript writes it (2.0 as 2), read again.
inline json page_round_trip(const json& value) {
    auto text = render_ordered_json_value(value, nullptr);
    EXPECT_TRUE(text) << test::reason(text);
    auto back = read_json(*text);
    EXPECT_TRUE(back);
    return *back;
}

// The identity proof for an unchanged design: one text per stone without its centre.
inline json unchanged_identities(const std::vector<json>& stones) {
    json list = json::array();
    for (json s : stones) {
        s.erase("x");
        s.erase("y");
        list.push_back(s.dump());
    }
    return {{"original", list}, {"proposed", list}};
}

}  // namespace corv::test
