/*
 * Shapes a finished result into its reply, either flat with the job id added or nested inside an
 * envelope.
 */
#include "lettering/lettering_frame.hpp"

#include <utility>

#include "common/json.hpp"

namespace corv {

nlohmann::json lettering_reply(const LetteringCommand& command, std::uint64_t job_id, nlohmann::json result) {
    if (command.reply == LetteringReply::engine_object) {
        // Replaces any existing jobId; the result must be an object or null, since a string key
        // throws otherwise.
        result["jobId"] = job_id;
        return result;
    }
    nlohmann::json envelope = nlohmann::json::object();
    envelope["algorithm"] = std::string(command.algorithm);
    envelope["jobId"] = job_id;
    envelope["result"] = std::move(result);
    envelope["schema"] = 1;
    return envelope;
}

}  // namespace corv
