#pragma once
// A drawn preview and a small image layout for the local detail repair: a frame of F mm shown at
// 2 pixels a millimetre, white, with a black "I" (a bar 4 mm wide) inside the selected area, a few
// image stones around it, and a centre-line generator stand-in that answers fixed centres.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "artwork/local_detail.hpp"

namespace corv::testing {

struct LocalPreview {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> rgba;

    LocalPreview(std::uint64_t w, std::uint64_t h) : width(w), height(h), rgba(w * h * 4, 255) {}
    void set(std::uint64_t col, std::uint64_t row, std::uint8_t r, std::uint8_t g, std::uint8_t b,
             std::uint8_t a = 255) {
        std::uint8_t* p = rgba.data() + (row * width + col) * 4;
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
    }
    // Pixels [c0, c1) x [r0, r1).
    void fill(std::uint64_t c0, std::uint64_t c1, std::uint64_t r0, std::uint64_t r1, std::uint8_t r, std::uint8_t g,
              std::uint8_t b, std::uint8_t a = 255) {
        for (std::uint64_t row = r0; row < r1; ++row)
            for (std::uint64_t col = c0; col < c1; ++col) set(col, row, r, g, b, a);
    }
};

inline nlohmann::json local_image_model(double hole_extra = 0.2) {
    return nlohmann::json::parse(R"({"catalog70s":"nominal70s-v1","version":1,"objects":{"image":{"kind":"image",)"
                                 R"("size":"SS10","diameter70s":2.8,"holeExtra":)" +
                                 std::to_string(hole_extra) + R"(,"holeDiameter70s":)" + std::to_string(2.8 + hole_extra) +
                                 "}}}");
}

inline nlohmann::json local_image_stone(double x, double y, std::string id) {
    nlohmann::json s = {{"x", x}, {"y", y}, {"color", 0}, {"owner70a", "image"}, {"id70a", std::move(id)}};
    return s;
}

// Frame 100 mm at 200 x 200 pixels; the area [40, 40, 20, 20] holds a black bar over x 48..52 mm
// and y 42..58 mm; stones at the corners and one in the area.
struct LocalDetailCase {
    LocalPreview preview{200, 200};
    LocalDetailRequest request;

    LocalDetailCase() {
        preview.fill(96, 104, 84, 116, 0, 0, 0);
        request.schema = 1;
        request.algorithm = "local-detail-l02-v1";
        request.width = 200;
        request.height = 200;
        set_points(nlohmann::json::array({local_image_stone(10, 10, "a"), local_image_stone(90, 90, "b"),
                                          local_image_stone(50, 50, "c")}));
        set_layers(nlohmann::json::parse(R"([{"color":"#ff0000","hidden":false}])"));
        set_model(local_image_model());
        set_options(nlohmann::json::parse(R"({"width":100,"height":100,"gap":0.5,"density":100})"));
        request.region = {40, 40, 20, 20};
        request.scale = 1;
        request.size = "SS3";
        request.id_prefix = "s70a-ld02-7";
        request.require_smaller = true;
    }
    void set_points(nlohmann::json v) { request.state.points = make_shared_json(v); }
    void set_layers(nlohmann::json v) { request.state.layers = make_shared_json(v); }
    void set_model(nlohmann::json v) { request.state.model = make_shared_json(v); }
    void set_options(nlohmann::json v) { request.state.options = make_shared_json(v); }
    nlohmann::json points() const { return *request.state.points; }
    nlohmann::json layers() const { return *request.state.layers; }
    nlohmann::json model() const { return *request.state.model; }
    nlohmann::json options() const { return *request.state.options; }
};

// Centres along the bar, 2.5 mm apart (more than a local hole and the gap).
inline nlohmann::json local_bar_centres() {
    nlohmann::json points = nlohmann::json::array();
    for (double y : {43.5, 46.0, 48.5, 51.0, 53.5, 56.0}) points.push_back({{"x", 50.0}, {"y", y}});
    return points;
}

// A generator stand-in answering `points` with a coverage metric, and remembering its last request.
struct FixedCentres {
    nlohmann::json points = local_bar_centres();
    std::shared_ptr<std::vector<std::uint8_t>> last_mask = std::make_shared<std::vector<std::uint8_t>>();
    StrokeCenterGenerator generator() const {
        return [points = points, last = last_mask](const StrokeCenterRequest& r,
                                                   const CancelFlag&) -> std::expected<nlohmann::json, std::string> {
            last->assign(r.mask.begin(), r.mask.end());
            nlohmann::json answer = {{"schema", 1}, {"algorithm", std::string(r.algorithm)}, {"points", points},
                                     {"metrics", {{"centerlineCoverage", 0.75}}}, {"nativeMs", 1}};
            return answer;
        };
    }
};

}  // namespace corv::testing
