#pragma once
// The request variants the owned job kinds share that name a job and nothing more. Each operation
// has its own record, so that the variant of one kind keeps them apart; every kind reads them as
// the same "Request::<operation>" members, so their refusals are worded alike. The chunk of an
// upload is the shared ChunkRequest.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/shared_arg_records.hpp"

namespace corv::owned_request {

struct Preview { std::uint64_t job = 0; };
struct Generate { std::uint64_t job = 0; };
struct Apply { std::uint64_t job = 0; };
struct Cancel { std::uint64_t job = 0; };

// Each the struct variant member of its name, tagged "operation", with the one member "job".
std::expected<Preview, std::string> read_preview(const nlohmann::json& v, RepeatCursor at = {});
std::expected<Generate, std::string> read_generate(const nlohmann::json& v, RepeatCursor at = {});
std::expected<Apply, std::string> read_apply(const nlohmann::json& v, RepeatCursor at = {});
std::expected<Cancel, std::string> read_cancel(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv::owned_request

namespace corv {

// One member of a kind's request variant, read, as that variant.
template <class Request, class T>
std::expected<Request, std::string> as_owned_request(std::expected<T, std::string>&& read) {
    if (!read) return std::unexpected(std::move(read.error()));
    return Request(std::move(*read));
}

}  // namespace corv
