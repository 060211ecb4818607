#pragma once
// The request the text composition and text preservation cores share: exactly these five members,
// or an array of five values in this order; the cores differ in their operations and in how they
// read "input".

#include <array>
#include <cstdint>
#include <string>

#include "common/json.hpp"

#include "common/typed_reader.hpp"

namespace corv {

struct TextCoreRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::string undefined_token;
    std::string operation;
    nlohmann::json input;
};

// The fields of R, a record built on TextCoreRequest, with "input" read by InputReader.
template <class R, auto InputReader>
constexpr std::array<Field<R>, 5> text_core_request_fields() {
    using T = TextCoreRequest;
    return {field<&T::schema, read_u32, R>("schema"), field<&T::algorithm, read_string, R>("algorithm"),
            field<&T::undefined_token, read_string, R>("undefinedToken"),
            field<&T::operation, read_string, R>("operation"), field<&T::input, InputReader, R>("input")};
}

}  // namespace corv
