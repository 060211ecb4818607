/*
 * Builds the record a portrait leaves in the project's source and returns it inside a copy, so the
 * caller's source is untouched on success and on failure.
 */
#include "owned/portrait_source_record.hpp"

#include <utility>

#include "common/base64.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/sha256.hpp"
#include "portrait/portrait_request.hpp"

namespace corv {

using nlohmann::json;

std::expected<json, std::string> build_portrait_source(const json& source, const OwnedPortraitJob& job,
                                                       const json& generation, std::string_view frame_digest) {
    // The text is required because its SHA-256 becomes "originalIdentity" below.
    const json* data = member(source, "data");
    if (data == nullptr || !data->is_string()) return fail(kMissingPortraitSource);

    json settings = json::object();
    if (job.options.is_object()) {
        for (std::string_view name : kPortraitRecordedSettings) {
            // A setting missing from the options is left out of the record, while a missing
            // generation member is recorded as null.
            if (const json* value = member(job.options, name)) settings[std::string(name)] = *value;
        }
    }
    // The job must still hold its frame here: the 1'228'800 bytes become 1'638'400 base64
    // characters.
    json record = {
        {"schema", 1},
        {"algorithm", kPortraitAlgorithm},
        {"rasterPolicy", kPortraitRasterPolicy},
        {"interpretation", job.interpretation},
        {"subjectKind", job.subject_kind},
        {"shadowLift", job.shadow_lift},
        {"frameSHA256", frame_digest},
        {"framing", write_framing(job.framing)},
        {"effectiveFrameSHA256", member_or_null(generation, "effectiveFrameSHA256")},
        {"effectiveCrop", member_or_null(generation, "effectiveCrop")},
        {"rgbBase64", encode_base64(job.frame)},
        {"originalIdentity", sha256_hex(std::string_view(data->get_ref<const std::string&>()))},
        {"settings", std::move(settings)},
    };
    json copy = source;
    // Assigning by key replaces the record of an earlier portrait, so the source holds one at
    // most.
    copy[std::string(kPortraitSourceMember)] = std::move(record);
    return copy;
}

}  // namespace corv
