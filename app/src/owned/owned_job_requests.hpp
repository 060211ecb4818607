#pragma once
// The request variants the owned job kinds share that name a job and nothing more. Each operation
// has its own record, so that the variant of one kind keeps them apart; every kind reads them as
// the same "Request::<operation>" members, so their refusals are worded alike. The chunk of an
// upload is the shared ChunkRequest.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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

// The request of a kind whose job serves one preview and then one apply; only its begin is its own.
template <class Begin>
using PreviewJobRequest = std::variant<Begin, owned_request::Preview, owned_request::Apply, owned_request::Cancel>;

// Tagged "operation" ("begin", "preview", "apply", "cancel"); the begin read by `read_begin(v, at)`.
template <class Begin, class ReadBegin>
std::expected<PreviewJobRequest<Begin>, std::string> read_preview_job_request(const nlohmann::json& v,
                                                                              RepeatCursor at, ReadBegin&& read_begin) {
    using Request = PreviewJobRequest<Begin>;
    static constexpr std::array<std::string_view, 4> kOperations = {"begin", "preview", "apply", "cancel"};
    auto tag = read_variant_tag(v, "operation", "Request", kOperations, at);
    if (!tag) return std::unexpected(std::move(tag.error()));
    switch (*tag) {
        case 0: return as_owned_request<Request>(read_begin(v, at));
        case 1: return as_owned_request<Request>(owned_request::read_preview(v, at));
        case 2: return as_owned_request<Request>(owned_request::read_apply(v, at));
        default: return as_owned_request<Request>(owned_request::read_cancel(v, at));
    }
}

// The request of a kind whose job takes its frame in chunks, then generates once and applies once;
// only its begin is its own.
template <class Begin>
using ChunkedJobRequest =
    std::variant<Begin, ChunkRequest, owned_request::Generate, owned_request::Apply, owned_request::Cancel>;

// Tagged "operation" ("begin", "chunk", "generate", "apply", "cancel"); the begin read by
// `read_begin(v, at)`.
template <class Begin, class ReadBegin>
std::expected<ChunkedJobRequest<Begin>, std::string> read_chunked_job_request(const nlohmann::json& v,
                                                                              RepeatCursor at, ReadBegin&& read_begin) {
    using Request = ChunkedJobRequest<Begin>;
    static constexpr std::array<std::string_view, 5> kOperations = {"begin", "chunk", "generate", "apply", "cancel"};
    auto tag = read_variant_tag(v, "operation", "Request", kOperations, at);
    if (!tag) return std::unexpected(std::move(tag.error()));
    switch (*tag) {
        case 0: return as_owned_request<Request>(read_begin(v, at));
        case 1: return as_owned_request<Request>(read_u64_chunk_variant(v, at));
        case 2: return as_owned_request<Request>(owned_request::read_generate(v, at));
        case 3: return as_owned_request<Request>(owned_request::read_apply(v, at));
        default: return as_owned_request<Request>(owned_request::read_cancel(v, at));
    }
}

}  // namespace corv
