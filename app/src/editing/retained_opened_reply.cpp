/*
 * Builds the JSON answer to a successful opening, taking the handle and preparations count from
 * the opening's result and adding a fixed schema of 1.
 */
#include "editing/retained_opened_reply.hpp"

#include "common/json.hpp"

namespace corv {

nlohmann::json retained_opened_reply(std::string_view contract, const RetainedOpened& opened,
                                     std::uint64_t point_count) {
    return nlohmann::json{{"contract", contract},
                          {"handle", opened.handle},
                          {"points", point_count},
                          {"preparations", opened.preparations},
                          {"schema", 1}};
}

}  // namespace corv
