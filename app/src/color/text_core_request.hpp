#pragma once
// The request the text composition, text preservation and colour policy cores share: exactly these
// five members, or an array of five values in this order; the cores differ in their operations.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/typed_reader.hpp"
#include "common/undefined_marker.hpp"

namespace corv {

// The three cores' jobs are listed in FilledJobs; all three answer its broken lock with this.
inline constexpr const char* kTextCompositionJobsUnavailable = "Text composition jobs unavailable";

struct TextCoreRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::string undefined_token;
    std::string operation;
    nlohmann::json input;
};

// "input": any value; a compact byte array of the argument reader becomes the array it stands for.
inline std::expected<nlohmann::json, std::string> read_text_core_input(const nlohmann::json& v, RepeatCursor) {
    return expand_byte_arrays(v);
}

// The fields of R, a record built on TextCoreRequest.
template <class R>
constexpr std::array<Field<R>, 5> text_core_request_fields() {
    using T = TextCoreRequest;
    return {field<&T::schema, read_u32, R>("schema"), field<&T::algorithm, read_string, R>("algorithm"),
            field<&T::undefined_token, read_string, R>("undefinedToken"),
            field<&T::operation, read_string, R>("operation"), field<&T::input, read_text_core_input, R>("input")};
}

// Whether a core takes the request at all: schema 1, the core's own algorithm and a token that can
// stand for undefined.
inline bool text_core_request_in_contract(const TextCoreRequest& request, std::string_view algorithm) {
    return request.schema == 1 && request.algorithm == algorithm && is_value_token(request.undefined_token);
}

// A core's reply {schema 1, algorithm, operation, out}: the operation it ran and what that gave.
inline nlohmann::json text_core_reply(std::string_view algorithm, std::string operation, nlohmann::json out) {
    return nlohmann::json{
        {"algorithm", algorithm}, {"operation", std::move(operation)}, {"out", std::move(out)}, {"schema", 1}};
}

// A core's request record {schema 1, algorithm, token, operation, input} as the host builds it.
template <class Request>
Request text_core_request(std::string_view algorithm, std::string token, std::string_view operation,
                          nlohmann::json input) {
    Request request;
    request.schema = 1;
    request.algorithm = std::string(algorithm);
    request.undefined_token = std::move(token);
    request.operation = std::string(operation);
    request.input = std::move(input);
    return request;
}

}  // namespace corv
