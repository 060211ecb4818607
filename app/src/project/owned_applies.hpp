#pragma once
// Applying the results of the owned jobs that replace a whole document (glyph, image, activation,
// reviewed colours), resize stones, or repair stones, to the session they worked on. Each apply
// checks that the session still holds what the job started from and builds the transaction; it
// never changes the session. The caller holds the sessions lock for the whole call and commits the
// transaction it gets.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/job_registry.hpp"
#include "common/order_tree.hpp"
#include "common/typed_reader.hpp"
#include "document/activation_context.hpp"
#include "document/document_sessions.hpp"
#include "document/editing_source.hpp"
#include "document/owner_model.hpp"

namespace corv {

// A job that made a whole new document from the one it started with.
struct OwnedDocumentJob {
    std::string owner;
    SharedJson started;  // the document the job started from
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    ProjectOrderTree order;  // the new document's order
    SharedJson document;     // the new document
    CancelFlag cancel = make_cancel_flag();
    // The new document was made as a value that is not const, for this job alone: when no one else
    // holds it any more, the history entry takes its changed members instead of copying them.
    bool document_is_own = false;
    // Optional: the stones of the new document's body written as shared chunks with the templates of
    // `order`. The entry counts their record by that text, and the commit makes them the session's
    // shared stones, whose text the snapshot then reuses.
    SharedJsonArrayPtr stones_text = nullptr;
};

// The job of a new document made from a captured context: the context's owner, session and revision,
// and its document as the one the job started from.
inline OwnedDocumentJob owned_document_job(const ActivationContext& context, ProjectOrderTree order,
                                           SharedJson document, CancelFlag cancel) {
    OwnedDocumentJob job;
    job.owner = context.owner;
    job.started = context.document;
    job.session = context.session;
    job.revision = context.revision;
    job.order = std::move(order);
    job.document = std::move(document);
    job.cancel = std::move(cancel);
    return job;
}

std::expected<ProjectTransaction, std::string> apply_owned_glyph_result_g165(DocumentSessions& sessions,
                                                                             OwnedDocumentJob job);
std::expected<ProjectTransaction, std::string> apply_owned_image_result_g160(DocumentSessions& sessions,
                                                                             OwnedDocumentJob job);
std::expected<ProjectTransaction, std::string> apply_owned_enable_result_g158(DocumentSessions& sessions,
                                                                              OwnedDocumentJob job);
// A new document equal to the current one gives a no-change transaction.
std::expected<ProjectTransaction, std::string> apply_owned_colors_result_g169(DocumentSessions& sessions,
                                                                              OwnedDocumentJob job);

struct OwnedSizesJob {
    DocumentOwnerModel model;  // captured at preview
    SharedJson stones;         // the new stone records (an array)
    std::vector<std::uint64_t> resized;  // positions of the resized stones, in the job's order
    CancelFlag cancel = make_cancel_flag();
};

std::expected<ProjectTransaction, std::string> apply_owned_sizes_result_g157(DocumentSessions& sessions,
                                                                             OwnedSizesJob job);

struct OwnedRepairJob {
    EditingSource context;  // the repair preconditions' record captured at preview
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    SharedJson stones;  // the new stone records (an array)
    CancelFlag cancel = make_cancel_flag();
};

// The road a mixed-size repair takes once its model exists; it receives the job after the checks
// shared with the uniform road.
using MixedRepairApply =
    std::function<std::expected<ProjectTransaction, std::string>(DocumentSessions&, OwnedRepairJob)>;

inline constexpr std::string_view kMixedRepairApplyUnavailable = "Native mixed repair apply unavailable";

// A job whose context holds a retained mixed repair input goes to `mixed_road`; without one it is
// refused with kMixedRepairApplyUnavailable.
std::expected<ProjectTransaction, std::string> apply_owned_repair_result_g153(DocumentSessions& sessions,
                                                                              OwnedRepairJob job,
                                                                              const MixedRepairApply& mixed_road = {});

}  // namespace corv
