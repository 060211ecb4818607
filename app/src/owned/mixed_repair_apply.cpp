/*
 * Turns a finished repair job into a transaction on the stone array, without changing the session
 * itself. A chain of refusals comes first: session and revision, document body, captured model,
 * unchanged records, rebuild and geometry. Only a list that passed them all gets its order nodes
 * and is compared with the current one to decide between a change and no change.
 */
#include "owned/mixed_repair_apply.hpp"

#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/order_tree.hpp"
#include "common/ordered_json_writer.hpp"
#include "document/document_sessions.hpp"
#include "document/editing_source.hpp"
#include "document/session_history.hpp"
#include "owned/mixed_repair_model.hpp"
#include "project/owned_apply_support.hpp"

namespace corv {

using nlohmann::json;

std::expected<ProjectTransaction, std::string> apply_mixed_repair_result_g153(DocumentSessions& sessions,
                                                                              OwnedRepairJob job) {
    const EditingSource& captured = job.context;
    auto found = find_document_session(sessions, captured.owner, job.session, job.revision);
    if (!found) return std::unexpected(std::move(found.error()));
    const DocumentSession& session = **found;
    auto body = resolve_document_path(*session.document, session.body_path);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!(*body)->is_object()) return fail(kDocumentPathCorrupted);
    const std::optional<MixedRepairModel> model = mixed_repair_model_of(captured);
    if (!model) return fail("Missing retained mixed repair input");

    const json* current = member(**body, "stones");
    const json& retained = model->retained ? *model->retained : null_json();
    // The model's index projection addresses records by position. If a record had been inserted or
    // removed since the capture, the moves would land on the wrong stones, so the lists must be
    // exactly equal.
    if (current == nullptr || !retained.is_array() || !json_equal_exact(*current, retained))
        return fail("Mixed repair records changed after preview");

    // Splits the proposal: with 200 captured stones and 203 proposed, the first 200 answer to
    // existing records and the last 3 are additions.
    const std::size_t repair_count = captured.stones && captured.stones->is_array() ? captured.stones->size() : 0;
    const json& proposed = job.stones ? *job.stones : null_json();
    auto rebuilt_list = rebuild_mixed_owners(model, repair_count, proposed);
    if (!rebuilt_list) return std::unexpected(std::move(rebuilt_list.error()));
    const SharedJson rebuilt = std::make_shared<const json>(std::move(*rebuilt_list));
    // The same check the preview ran, on the list just rebuilt rather than a second rebuild.
    if (auto geometry = check_rebuilt_mixed_repair(*model, rebuilt, job.cancel); !geometry)
        return std::unexpected(std::move(geometry.error()));

    const OrderNode* array_node = order_tree_get(session.order, body_member_path(session.body_path, "stones"));
    if (array_node == nullptr) return fail("Missing mixed repair order");
    auto elements = point_order_array(*array_node);
    if (!elements) return std::unexpected(std::move(elements.error()));
    std::vector<OrderNodePtr> list(elements->begin(), elements->end());
    // The rebuild keeps retained records at their positions and appends the added ones, so
    // existing nodes still fit. With 500 nodes and 503 records, only indices 500 to 502 need new
    // ones.
    for (std::size_t i = list.size(); i < rebuilt->size(); ++i) {
        auto node = order_node_of_value((*rebuilt)[i], "Mixed repair new point order");
        if (!node) return std::unexpected(std::move(node.error()));
        list.push_back(std::move(*node));
    }

    // Compared last, so a proposal that changes nothing must still pass every check above before
    // it is answered as no change.
    if (json_equal_exact(*rebuilt, *current)) return no_change_transaction(captured.owner, job.session, job.revision);
    return stone_array_transaction(*array_node, std::move(list), make_shared_json(*current),
                                   make_history_value(*rebuilt), captured.owner, job.session, job.revision);
}

}  // namespace corv
