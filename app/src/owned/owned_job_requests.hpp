#pragma once
// The request variants the owned job kinds share that name a job and nothing more. Each operation
// has its own record, so that the variant of one kind keeps them apart; every kind reads them with
// its own declarations and sentences. The chunk of an upload is the shared ChunkRequest.

#include <cstdint>

#include "common/shared_arg_records.hpp"

namespace corv::owned_request {

struct Preview { std::uint64_t job = 0; };
struct Generate { std::uint64_t job = 0; };
struct Apply { std::uint64_t job = 0; };
struct Cancel { std::uint64_t job = 0; };

}  // namespace corv::owned_request
