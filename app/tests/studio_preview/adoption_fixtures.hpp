#pragma once
// Designs the page would hand to the adoption: a reviewed Text Studio lettering with its artwork
// and digest, with or without Scatter effects, and the text the page sends for one.

#include <string>

#include "common/json.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/sha256.hpp"
#include "studio/effect_fixtures.hpp"
#include "studio/scatter_handoff.hpp"

namespace corv::effect_test {

inline json effect_recipes() {
    return json::array({*write_effect_layer(recipe("effect-1", 1, 1, 40)),
                        *write_effect_layer(recipe("effect-2", 2, 1, 40, true))});
}

// A reviewed Text Studio lettering of 24 SS10 holes in a 5 x 4 inch frame, its artwork recorded
// with its digest.
inline json reviewed_design(json effects, std::string artwork = "lettering artwork") {
    const std::string digest = sha256_hex(artwork);
    return json{
        {"format", "Corvenstead70Development"},
        {"version", 1},
        {"typography", {{"objects", json::array()}, {"excluded", json::array()}}},
        {"integration", {{"color", {{"mode", "auto"}, {"cap", 6}}}}},
        {"base",
         {{"options",
           {{"density", 100}, {"spaceX", 0}, {"spaceY", 0}, {"mode", "filled"}, {"size", "SS10"}, {"width", 127.0},
            {"height", 101.6}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"gap", 0.6}}},
          {"layers", json::array({json{{"color", "#112233"}, {"hidden", false}}})},
          {"stones", block(495'000, 468'000, 8, 3, 40'000)},
          {"source",
           {{"data", std::move(artwork)},
            {"textStudioTS07",
             {{"schema", 1},
              {"kind", "CorvensteadTextStudio"},
              {"artworkSha256", digest},
              {"settings", {{"mode", "filled"}, {"size", "SS10"}}},
              {"composition",
               {{"schema", 1}, {"frameWidthIn", 5}, {"frameHeightIn", 4}, {"effects", std::move(effects)}}}}}}}}}};
}

inline std::string text_of_design(const json& design) { return *encode_ordered_project_json(design, nullptr); }

}  // namespace corv::effect_test
