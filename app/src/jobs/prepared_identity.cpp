/*
 * Reads the two identity records from JSON, writes the ten-member one back as text, and decides
 * whether a new one is acceptable or a later one matches. The acceptance check calls the writer to
 * measure the identity, whereas matching compares the members directly and builds no text. Both
 * readers run on constant record tables, so no state is kept between calls.
 */
#include "jobs/prepared_identity.hpp"

#include <array>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/number_text.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// The three read_any_json members take any kind of value here; that framing and sourcePolicy are
// objects is demanded later, by check_new_prepared_identity.
const RecordDecl<Identity, 10> kIdentity{
    "Identity",
    {field<&Identity::schema, read_u32>("schema"), field<&Identity::job_id, read_u64>("jobId"),
     field<&Identity::project_id, read_string>("projectId"),
     field<&Identity::project_revision, read_u64>("projectRevision"),
     field<&Identity::source_revision, read_u64>("sourceRevision"),
     field<&Identity::source_identity, read_string>("sourceIdentity"),
     field<&Identity::framing, read_any_json>("framing"),
     field<&Identity::source_policy, read_any_json>("sourcePolicy"),
     field<&Identity::strategy, read_string>("strategy"),
     field<&Identity::dependencies, read_any_json>("dependencies")}};

const RecordDecl<RepairIdentity, 4> kRepairIdentity{
    "Identity",
    {field<&RepairIdentity::project_id, read_string>("projectId"),
     field<&RepairIdentity::source_epoch, read_u64>("sourceEpoch"),
     field<&RepairIdentity::layout_revision, read_u64>("layoutRevision"),
     field<&RepairIdentity::nonce, read_string>("nonce")}};

// Compared byte for byte, so another spelling or letter case is refused. A new strategy needs an
// entry here and a larger array size.
constexpr std::array<std::string_view, 3> kStrategies = {"integrated-packed70w-v1", "outline-generation70w-v1",
                                                         "contour-generation70w-v1"};

// On failure `out` may already hold the comma, so the caller has to drop the whole text.
bool append_member(std::string& out, std::string_view key, bool first) {
    if (!first) out += ',';
    if (!append_json_string(out, key)) return false;
    out += ':';
    return true;
}

}  // namespace

std::expected<Identity, std::string> read_prepared_identity(const json& v, RepeatCursor at) {
    return kIdentity.read(v, at);
}

// Numbers are appended even after a failure, since `ok` stops just the steps that can fail; the
// damaged text never leaves because `ok` is tested before the return. The result starts like
// {"schema":1,"jobId":7,"projectId":"p". Reordering these steps changes the text's member order.
std::expected<std::string, std::string> identity_json_text(const Identity& id) {
    std::string out = "{";
    bool ok = append_member(out, "schema", true);
    append_decimal(out, static_cast<std::uint64_t>(id.schema));
    ok = ok && append_member(out, "jobId", false);
    append_decimal(out, id.job_id);
    ok = ok && append_member(out, "projectId", false) && append_json_string(out, id.project_id);
    ok = ok && append_member(out, "projectRevision", false);
    append_decimal(out, id.project_revision);
    ok = ok && append_member(out, "sourceRevision", false);
    append_decimal(out, id.source_revision);
    ok = ok && append_member(out, "sourceIdentity", false) && append_json_string(out, id.source_identity);
    auto add_json = [&](std::string_view key, const SharedJson& v) {
        if (!append_member(out, key, false)) return false;
        // The value is encoded into its own string first, so a failed encoding adds nothing after
        // the key.
        auto text = encode_ordered_project_json(shared_or_null(v), nullptr);
        if (!text) return false;
        out += *text;
        return true;
    };
    ok = ok && add_json("framing", id.framing) && add_json("sourcePolicy", id.source_policy);
    ok = ok && append_member(out, "strategy", false) && append_json_string(out, id.strategy);
    ok = ok && add_json("dependencies", id.dependencies);
    out += '}';
    if (!ok) return std::unexpected(std::string("Unsupported prepared-source identity"));
    return out;
}

std::expected<void, std::string> check_new_prepared_identity(const Identity& id) {
    auto unsupported = [] { return std::unexpected(std::string("Unsupported prepared-source identity")); };
    if (id.schema != 1 || id.job_id == 0) return unsupported();
    // size() counts bytes: 64 two-byte UTF-8 characters fill the 128 exactly, and 65 are refused.
    if (id.project_id.empty() || id.project_id.size() > 128) return unsupported();
    if (id.source_identity.empty() || id.source_identity.size() > 256) return unsupported();
    if (!shared_or_null(id.framing).is_object() || !shared_or_null(id.source_policy).is_object()) return unsupported();
    bool known = false;
    for (const auto s : kStrategies) known = known || id.strategy == s;
    if (!known) return unsupported();
    // Left for last because it serialises the whole identity. The limit covers keys, punctuation
    // and escapes too, and it is the one bound here on the size of dependencies, whose kind is not
    // checked.
    auto text = identity_json_text(id);
    if (!text || text->size() > kIdentityTextLimit) return unsupported();
    return {};
}

// Plain members come first, so the deep JSON comparisons run just when all of those agree:
// projectRevision 4 against 5 ends before any JSON is walked. The limits for a new identity are
// not tested again.
bool same_prepared_identity(const Identity& a, const Identity& b) {
    return a.schema == b.schema && a.job_id == b.job_id && a.project_id == b.project_id &&
           a.project_revision == b.project_revision && a.source_revision == b.source_revision &&
           a.source_identity == b.source_identity && a.strategy == b.strategy &&
           json_equal_exact(shared_or_null(a.framing), shared_or_null(b.framing)) &&
           json_equal_exact(shared_or_null(a.source_policy), shared_or_null(b.source_policy)) &&
           json_equal_exact(shared_or_null(a.dependencies), shared_or_null(b.dependencies));
}

std::expected<RepairIdentity, std::string> read_repair_identity(const json& v, RepeatCursor at) {
    return kRepairIdentity.read(v, at);
}

std::expected<RepairIdentity, std::string> parse_repair_identity_text(std::string_view text) {
    // The text form ends in the same record table as the JSON form, so a member changed there
    // changes for both.
    return read_record_text(text, [](const json& v, RepeatCursor at) { return read_repair_identity(v, at); });
}

}  // namespace corv
