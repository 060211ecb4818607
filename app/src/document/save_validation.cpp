#include "document/save_validation.hpp"

#include <array>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_reader.hpp"
#include "common/job_registry.hpp"
#include "common/project_formats.hpp"
#include "common/scoped_workers.hpp"
#include "common/typed_reader.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "spacing/radius_request.hpp"
#include "document/grid_certification.hpp"
#include "outline/precision_contract.hpp"
#include "outline/precision_request.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSaveFormats = {{
    {kPlainProjectFormat, "qmsproject"},
    {kResearchFormat, "qms65"},
    {"Corvenstead70PTypography", "qms70p"},
    {"Corvenstead70SRepair", "qms70s"},
    {kDevelopmentFormat, "qms70"},
    {"CorvensteadDivereraraMI02", "qms70"},
    {kMixedDevelopmentFormat, "qms70a"},
}};

// The centre of every stone of a long layout, read by workers in ranges as the contract's check
// reads them; empty for a short layout and whenever any stone fails that reading (a centre it
// refuses, a radius of its own), so that the check walks the stones itself and answers with the
// first failure in order, as it always did.
std::vector<StoneCentre> centres_read_in_ranges(const json& stones) {
    // A stone's centre and members are read in a few hundred instructions.
    constexpr std::size_t kStonesPerReader = 2048;
    const auto* items = stones.get_ptr<const json::array_t*>();
    if (items == nullptr || item_workers(items->size(), kStonesPerReader) <= 1) return {};
    std::vector<StoneCentre> centres(items->size());
    const bool refused = any_in_item_ranges(items->size(), kStonesPerReader, [&](std::size_t i) {
        const json& stone = (*items)[i];
        auto centre = read_stone_center(stone);
        if (!centre || has_own_radius(stone)) return true;
        centres[i] = *centre;  // this position's own slot
        return false;
    });
    if (refused) return {};
    return centres;
}

// Runs the check of the body's layout contract, or takes the caller's report of the same check; the
// report, or the check's sentence. The body holds no compact byte array (its root was read from text,
// or found to read back alike), so its values are viewed as they are, without a scan for one.
std::expected<json, std::string> run_contract_check(const json& body, const json* mixed_model,
                                                    const KnownSaveContract& known, const CancelFlag& cancel) {
    const json& stones = *member(body, "stones");
    const json* options = member(body, "options");
    if (mixed_model == nullptr) {
        // The request is read without its points, which the caller has checked to be a sequence:
        // the check then views the body's stones instead of two copies of them.
        auto read = read_document_inspection_request(options != nullptr ? *options : null_json(), json::array());
        if (!read) return fail("Unsupported native uniform save contract");
        read->points = borrow_shared_json(stones);
        const bool known_centres = known.stone_centres != nullptr && known.stone_centres->size() == stones.size();
        read->handed_centres = known_centres ? std::move(*known.stone_centres) : centres_read_in_ranges(stones);
        if (known_centres && known.stone_units != nullptr && known.stone_units->size() == stones.size())
            read->handed_units = std::move(*known.stone_units);
        read->known_grid_inspection = known.grid_inspection;
        KnownInspection ran{read->points, read->options, nullptr};
        auto report = run_precision_operation(std::move(*read), "inspect", false, cancel);
        if (report && known.uniform_inspection != nullptr) {
            ran.report = std::make_shared<const json>(*report);
            *known.uniform_inspection = std::move(ran);
        }
        return report;
    }
    // The request as read from JSON, sharing the body's values: of these the reader only checks
    // that the layers are a sequence (a body without layers gives null, which is not one).
    const json* layers = member(body, "layers");
    if (layers == nullptr || !json_is_array(*layers)) return fail("Unsupported native mixed save contract");
    RadiusRequest request;
    request.schema = 1;
    request.algorithm = kRadiusAlgorithm;
    request.operation = "inspect";
    request.points = borrow_shared_json(stones);
    request.options = borrow_shared_json(options != nullptr ? *options : null_json());
    request.model = borrow_shared_json(*mixed_model);
    request.layers = borrow_shared_json(*layers);
    request.mirror = false;
    if (known.inspection != nullptr && known.report != nullptr && same_mixed_inspection(*known.inspection, request)) {
        return *known.report;
    }
    return run_mixed_size_validation(request, cancel);
}

}  // namespace

std::string_view save_format_id_for(std::string_view root_format) {
    for (const auto& [format, id] : kSaveFormats) {
        if (format == root_format) return id;
    }
    return {};
}

namespace {

// The checks after the text is read, on the value it reads as.
std::expected<std::string, std::string> validate_save_root(const json& root, const KnownSaveContract& known) {
    std::string_view format_id;
    if (root.is_object()) {
        const json* format = member(root, "format");
        if (format != nullptr && format->is_string()) format_id = save_format_id_for(format->get_ref<const std::string&>());
    }
    if (format_id.empty()) return fail("Unsupported native project save envelope");

    const json* level = &root;
    const json* mixed_model = nullptr;
    std::size_t levels = 0;
    for (;;) {
        if (!level->is_object() || level->empty()) return fail("Missing native project save body");
        if (const json* m = object_member(*level, "mixed")) mixed_model = m;
        if (const json* m = object_member(*level, "mixed70a")) mixed_model = m;
        ++levels;
        if (member(*level, "stones") != nullptr) break;
        if (const json* project = object_member(*level, "project")) {
            level = project;
        } else if (const json* base = object_member(*level, "base")) {
            level = base;
        } else {
            return fail("Missing native project save body");
        }
        if (levels == kMaxSaveEnvelopeLevels + 1) return fail("Native save envelope depth exceeded");
    }
    const json& body = *level;
    const json& stones = *member(body, "stones");
    if (!stones.is_array() || stones.size() > kMaxSaveStones) return fail("Unsupported native save points");

    const CancelFlag cancel = make_cancel_flag();
    auto report = run_contract_check(body, mixed_model, known, cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    const json* pass = report->is_object() ? member(*report, "pass") : nullptr;
    if (is_true_boolean(pass)) return std::string(format_id);

    const json* options = member(body, "options");
    const json null_options;
    auto certified = certify_legacy_grid(is_legacy_studio_document(root), stones,
                                         options != nullptr ? *options : null_options, *report, cancel);
    if (!certified) return std::unexpected(std::move(certified.error()));
    if (*certified) return std::string(format_id);
    return fail("Native project has invalid cutting geometry; save refused");
}

}  // namespace

std::expected<std::string, std::string> validate_project_save_g139(std::string_view text) {
    if (text.empty() || text.size() > kMaxSaveTextBytes) return fail("Native project save size unsupported");
    // The checks refuse every value but an object alike: any other is checked, not built.
    auto parsed = read_json(text, {.build_object_root_only = true});
    if (!parsed) return fail("Malformed native project save");
    return validate_save_root(*parsed, KnownSaveContract{});
}

std::expected<std::string, std::string> validate_encoded_project_save(std::string_view text, const json& root,
                                                                      const KnownSaveContract& known) {
    if (text.empty() || text.size() > kMaxSaveTextBytes) return fail("Native project save size unsupported");
    if (!reads_back_alike(root, JsonReadOptions{}.max_depth, known.plain_records)) return validate_project_save_g139(text);
    return validate_save_root(root, known);
}

std::expected<std::string, std::string> validate_measured_project_save(bool size_supported, const json& root,
                                                                       const SaveTextWriter& write,
                                                                       const KnownSaveContract& known) {
    if (!size_supported) return fail("Native project save size unsupported");
    if (!reads_back_alike(root, JsonReadOptions{}.max_depth, known.plain_records)) {
        auto text = write();
        if (!text) return std::unexpected(std::move(text.error()));
        return validate_project_save_g139(*text);
    }
    return validate_save_root(root, known);
}

}  // namespace corv
