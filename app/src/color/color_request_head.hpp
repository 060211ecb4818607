#pragma once
// The members every colour request opens with: its contract (schema and algorithm), the colour-math
// profile and the source's pixels. The requests hold them as a base, and their readers read them
// first, in this order, through one list of fields.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_buffer.hpp"
#include "common/color_bytes.hpp"
#include "common/typed_reader.hpp"

namespace corv {

struct ColorRequestHead {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::string math_profile;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    ByteBuffer rgba;
};

// The head's fields for the record R built on it: "schema", "algorithm", "mathProfile", "width",
// "height", "rgba" (base64 text or a byte array).
template <class R>
constexpr std::array<Field<R>, 6> color_request_head_fields() {
    using H = ColorRequestHead;
    return {field<&H::schema, read_u32, R>("schema"),           field<&H::algorithm, read_string, R>("algorithm"),
            field<&H::math_profile, read_string, R>("mathProfile"), field<&H::width, read_u64, R>("width"),
            field<&H::height, read_u64, R>("height"),           field<&H::rgba, read_color_pixel_field, R>("rgba")};
}

}  // namespace corv
