/*
 * Answers one drop question in a single pass: the JSON argument is read into a record, the
 * protection rules are applied to it, and then a context is built, given its math profile and
 * handed to the requested operation. Each stage runs only when the one before it succeeded, and
 * the first failure comes back as its error text. The context is a local of the run, so nothing
 * carries over to the next question.
 */
#include "editing/drop_validation.hpp"

#include "common/json.hpp"

#include "editing/drop_checks.hpp"
#include "editing/drop_context.hpp"
#include "editing/drop_search.hpp"

namespace corv {

using nlohmann::json;

namespace {

const RecordDecl<DropValidation, 2> kDropValidation{
    "Validate",
    {field<&DropValidation::request, read_drop_request>("request"),
     field<&DropValidation::protected_points, read_protected_flags>("protected")}};

}  // namespace

std::expected<DropValidation, std::string> read_drop_validation(const json& v, RepeatCursor at) {
    return kDropValidation.read(v, at);
}

std::expected<void, std::string> check_drop_validation_targets(const DropValidation& validation) {
    // A request without points counts as zero points, so it passes only with an empty flag list
    // and nothing to ignore.
    const std::size_t points = validation.request.points ? validation.request.points->size() : 0;
    const auto refuse = [] { return std::unexpected(std::string(kProtectedOrUnknownDropText)); };
    if (validation.protected_points.size() != points) return refuse();
    for (const std::uint64_t i : validation.request.ignore) {
        // The range test comes first because it guards the flag lookup: with 3 points, index 3 is
        // refused before any flag is read.
        if (i >= points || validation.protected_points[static_cast<std::size_t>(i)]) return refuse();
    }
    return {};
}

std::expected<json, std::string> run_drop_checks(const DropRequest& request, const CancelFlag& cancel) {
    if (request.schema != 1 || request.algorithm != kOrdinaryDropAlgorithm) {
        return std::unexpected(std::string(kOrdinaryDropContractText));
    }
    auto context = build_ordinary_drop_context(stones_of(*request.points), request.ignore, request.options, cancel);
    if (!context) return std::unexpected(std::move(context.error()));
    if (auto profiled = init_drop_context(*context, request.math_profile); !profiled) {
        return std::unexpected(std::move(profiled.error()));
    }
    const StoneSpan changes = stones_of(*request.changes);
    if (request.operation == "preview") return search_drop_slot(*context, changes, request.zoom);
    if (request.operation == "resolve") return resolve_drop_slot(*context, changes, request.zoom);
    if (request.operation == "check" || request.operation.empty()) {
        // Only an error stops here; what the check finds travels in the reply under pass, next to
        // the home proposal.
        auto pass = check_drop_selection(*context, changes);
        if (!pass) return std::unexpected(std::move(pass.error()));
        auto home = propose_drop_home(*context, changes, request.zoom);
        if (!home) return std::unexpected(std::move(home.error()));
        return json{{"home", std::move(*home)}, {"pass", *pass}};
    }
    return std::unexpected(std::string(kUnsupportedDropOperationText));
}

std::expected<json, std::string> validate_drop(const DropValidation& validation) {
    if (auto targets = check_drop_validation_targets(validation); !targets) {
        return std::unexpected(std::move(targets.error()));
    }
    return run_drop_checks(validation.request, make_cancel_flag());
}

}  // namespace corv
