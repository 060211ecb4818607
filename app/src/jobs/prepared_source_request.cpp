/*
 * Reads the final-colour policy from JSON through one constant record table that pairs each key
 * with its struct member and reader.
 */
#include "jobs/prepared_source_request.hpp"

#include "common/json.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// The fields marked false are the five the header gives defaults. Those defaults differ: isolation
// and geometry start true, editor and resolveDefault start false, and defaultMode starts empty.
const RecordDecl<FinalPolicy, 10> kPolicy{
    "FinalPolicy",
    {field<&FinalPolicy::schema, read_u32>("schema"), field<&FinalPolicy::algorithm, read_string>("algorithm"),
     field<&FinalPolicy::enabled57b, read_bool>("enabled57b"), field<&FinalPolicy::enabled60, read_bool>("enabled60"),
     field<&FinalPolicy::color58, read_bool>("color58"), field<&FinalPolicy::editor, read_bool>("editor", false),
     field<&FinalPolicy::resolve_default, read_bool>("resolveDefault", false),
     field<&FinalPolicy::default_mode, read_optional_string>("defaultMode", false),
     field<&FinalPolicy::isolation, read_bool>("isolation", false),
     field<&FinalPolicy::geometry, read_bool>("geometry", false)},
    5};

}  // namespace

std::expected<FinalPolicy, std::string> read_final_policy(const json& v, RepeatCursor at) {
    return kPolicy.read(v, at);
}

}  // namespace corv
