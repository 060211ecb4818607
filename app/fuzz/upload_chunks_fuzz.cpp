// The chunked upload protocol as the page drives it: begin, base64 chunks at offsets, abort and
// take, in any order the input chooses, against a model of what the upload must hold. A refused
// chunk leaves the upload as it was (the page may send the same offset again); an accepted one
// adds exactly its decoded bytes; what is taken is the concatenation of the accepted chunks.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "common/job_registry.hpp"
#include "common/upload_registry.hpp"
#include "fuzz_targets.hpp"
#include "quality/precision_upload_job.hpp"

namespace corv::fuzz {

namespace {
constexpr std::string_view kName = "upload_chunks";

void check(bool holds, std::string_view property) { fuzz_check(holds, kName, property); }

struct Reader {
    Input in;
    std::size_t at = 0;
    bool done() const { return at >= in.size(); }
    std::uint8_t byte() { return done() ? 0 : in[at++]; }
};

struct Expected {
    std::uint64_t declared = 0;
    std::vector<std::uint8_t> received;
};
}  // namespace

void upload_chunks_target(Input input) {
    FilledJobs jobs;
    PrecisionUploads uploads;
    const StaleUploadSweepSet sweep{nullptr, nullptr, nullptr, nullptr, &uploads};
    std::map<std::uint64_t, Expected> model;
    MonotonicInstant now{};
    Reader r{input};
    while (!r.done()) {
        const std::uint8_t op = r.byte();
        const std::uint64_t id = 1 + r.byte() % 3;
        // The clock moves, but never 90 s in all: the model has no idle expiry, so no upload may
        // become stale before the run ends.
        const auto step = std::chrono::seconds(r.byte() % 8);
        if (now + step - MonotonicInstant{} < kUploadIdleLimit) now += step;
        switch (op % 4) {
            case 0: {  // begin
                const std::uint64_t bytes = r.byte() % 40;
                auto begun = begin_precision_upload(jobs, uploads, sweep, id, bytes, now);
                if (begun) {
                    check(!model.contains(id), "a job id in use is refused");
                    model[id] = {bytes, {}};
                } else {
                    check(!begun.error().empty(), "a refusal says why");
                }
                break;
            }
            case 1: {  // a chunk: its bytes and an offset near the expected one
                const std::size_t length = r.byte() % 12;
                std::vector<std::uint8_t> data;
                for (std::size_t i = 0; i < length; ++i) data.push_back(r.byte());
                std::string chunk = encode_base64(data);
                const std::uint8_t damage = r.byte();
                if (damage % 7 == 0 && !chunk.empty()) chunk[damage % chunk.size()] = static_cast<char>(r.byte());
                const auto found = model.find(id);
                const std::uint64_t expected_offset = found == model.end() ? 0 : found->second.received.size();
                const std::uint64_t offset = expected_offset + (r.byte() % 5 == 0 ? 1 : 0);
                auto appended = append_precision_upload_chunk(jobs, uploads, id, offset, chunk, now);
                if (appended) {
                    check(found != model.end(), "a chunk for no upload is refused");
                    check(offset == expected_offset, "a chunk lands only at the bytes received so far");
                    auto decoded = decode_base64_strict(chunk);
                    check(decoded.has_value(), "an accepted chunk is valid base64");
                    auto& got = found->second.received;
                    got.insert(got.end(), decoded->begin(), decoded->end());
                    check(got.size() <= found->second.declared, "an upload never exceeds its declared size");
                }
                break;
            }
            case 2: {  // abort
                auto aborted = abort_precision_upload(jobs, uploads, id);
                if (aborted && *aborted) {
                    check(model.contains(id), "only a pending upload is dropped");
                    model.erase(id);
                } else if (aborted) {
                    check(!model.contains(id), "abort drops a pending upload");
                }
                // A job stays listed after abort until its own task ends; here nothing runs it.
                jobs.jobs.erase(id);
                break;
            }
            default: {  // take
                auto taken = take_precision_upload(jobs, uploads, id);
                const auto found = model.find(id);
                check(taken.has_value() == (found != model.end()), "take finds exactly the pending uploads");
                if (taken) {
                    check(taken->upload.bytes == found->second.received, "take gives the accepted chunks' bytes");
                    check(taken->upload.declared_total == found->second.declared, "take keeps the declared size");
                    model.erase(found);
                }
                jobs.jobs.erase(id);
                break;
            }
        }
    }
}

}  // namespace corv::fuzz
