/*
 * Orders style candidates by how far they depart from the request, in two calls. The "probes"
 * operation returns, for each candidate, the ratio whose logarithm the caller has to supply; the
 * "rank" operation takes those logarithms and returns the hierarchy records and the ordered ids.
 * Both derive the ratios afresh from the candidates, so the same candidates must be sent in the
 * same order, and logs are matched to them by position. The candidate with id "requested" is the
 * reference for the title to subtitle proportion; without it, every hierarchy stays neutral.
 */
#include "lettering/style_rank.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "common/finite_range.hpp"
#include "common/json.hpp"
#include "common/json_access.hpp"

namespace corv {

namespace {

using json = nlohmann::json;

constexpr std::string_view kRankCancelled = "Native style ranking cancelled";
constexpr std::string_view kRankContract = "Unsupported native style ranking contract";
constexpr std::string_view kInvalidStyleId = "Invalid style ID";
constexpr std::string_view kInvalidCandidate = "Invalid or duplicate style candidate";
constexpr std::string_view kMissingAssessments = "Missing style assessments";
constexpr std::string_view kBoundedAssessment = "Invalid bounded style assessment";
constexpr std::string_view kHeightMetrics = "Invalid style height metrics";
constexpr std::string_view kNonfiniteRatio = "Nonfinite style hierarchy ratio";
constexpr std::string_view kLogResults = "Missing or invalid standard Math.log results";
constexpr std::string_view kHierarchyMeaning =
    "Soft research preference for source title/subtitle ink-block proportions,including wrapping. Not a cutting "
    "constraint or visual-quality guarantee.";

// The same ids that style_plan.cpp gives its plans. As duplicates are refused too, a request can
// hold each of them once at most.
constexpr std::array<std::string_view, 8> kStyleIds = {"requested",       "same-line",     "same-wrap",
                                                       "same-title-wrap", "same-tracking", "related",
                                                       "condensed",       "wrapped"};
constexpr std::size_t kMaxCandidates = 8;
constexpr std::size_t kMaxAssessments = 2;
constexpr std::size_t kMaxChanges = 32;
constexpr std::size_t kMaxLines = 4;
constexpr double kMaxHeight = 2400;
constexpr double kMaxLog = 1500;
// A title to subtitle ratio may grow to 1.6 times the requested one, or shrink to 0.65 times,
// before the hierarchy carries a warning.
constexpr double kWarnAbove = 1.6;
constexpr double kWarnBelow = 0.65;

// A null is a valid entry and stands for a candidate that needed no logarithm; it keeps the later
// entries at their candidates' positions.
std::expected<std::optional<double>, std::string> read_log_entry(const json& v, RepeatCursor) {
    if (v.is_null()) return std::optional<double>{};
    if (!v.is_number()) return std::unexpected(invalid_type(v, "a number or null"));
    return std::optional<double>{v.get<double>()};
}

std::expected<std::vector<std::optional<double>>, std::string> read_log_list(const json& v, RepeatCursor at) {
    return read_sequence_of<std::optional<double>>(v, at, read_log_entry);
}

using RankRequest = StyleRankRequest;
// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<RankRequest, 5> kStyleRankRequestDecl{
    "Request",
    {field<&RankRequest::schema, read_u32>("schema"), field<&RankRequest::algorithm, read_string>("algorithm"),
     field<&RankRequest::candidates, read_any_sequence>("candidates"), field<&RankRequest::operation, read_string>("operation", false),
     field<&RankRequest::logs, read_log_list>("logs", false)}};

// A missing or non-numeric height reads as 0, which assess_title_hierarchy takes as nothing to
// compare.
double block_ink_height(const json& assessment) {
    const json& height = member_or_null(member_or_null(assessment, "ink"), "height");
    return height.is_number() ? height.get<double>() : 0;
}

// Uses the tallest single line, so wrapping does not inflate it: two lines of 20 in a block of 46
// give 20. Without any positive line height, the height of the whole block stands in.
double line_ink_height(const json& assessment) {
    double tallest = 0;
    const json& lines = member_or_null(assessment, "lines");
    if (lines.is_array()) {
        for (const json& line : lines) {
            const json& h = member_or_null(line, "inkHeightMM");
            if (h.is_number()) tallest = std::max(tallest, h.get<double>());
        }
    }
    return tallest == 0 ? block_ink_height(assessment) : tallest;
}

bool height_in_range(double h) { return finite_within(h, 0, kMaxHeight); }

// Missing block heights and missing line lists pass, but a list that is present must be sound
// throughout: four lines at most, each an object with a numeric height in range.
std::expected<void, std::string> check_heights(const json& assessment) {
    if (!height_in_range(block_ink_height(assessment))) return std::unexpected(std::string(kHeightMetrics));
    const json& lines = member_or_null(assessment, "lines");
    if (!lines.is_array()) return {};
    if (lines.size() > kMaxLines) return std::unexpected(std::string(kHeightMetrics));
    for (const json& line : lines) {
        const json& h = member_or_null(line, "inkHeightMM");
        if (!line.is_object() || !h.is_number() || !height_in_range(h.get<double>())) {
            return std::unexpected(std::string(kHeightMetrics));
        }
    }
    return {};
}

// Guarantees what later code reads unchecked: a string id that is known and unique, a boolean
// "accepted", and arrays for assessments and changes.
std::expected<void, std::string> check_candidates(const json& candidates) {
    // Holds views into the candidates' own strings, which is sound because the candidates do not
    // change during the loop.
    std::vector<std::string_view> seen;
    for (const json& c : candidates) {
        const json& id = member_or_null(c, "id");
        if (!id.is_string()) return std::unexpected(std::string(kInvalidStyleId));
        const std::string& text = id.get_ref<const std::string&>();
        if (std::ranges::find(kStyleIds, text) == kStyleIds.end() || std::ranges::find(seen, text) != seen.end() ||
            !member_or_null(c, "accepted").is_boolean()) {
            return std::unexpected(std::string(kInvalidCandidate));
        }
        seen.push_back(text);
        const json& assessments = member_or_null(c, "assessments");
        if (!assessments.is_array()) return std::unexpected(std::string(kMissingAssessments));
        const json& changes = member_or_null(c, "changes");
        if (assessments.size() > kMaxAssessments || !changes.is_array() || changes.size() > kMaxChanges) {
            return std::unexpected(std::string(kBoundedAssessment));
        }
        for (const json& a : assessments) {
            if (auto checked = check_heights(a); !checked) return checked;
        }
    }
    return {};
}

// Exactly two assessments, title and subtitle, are needed to form a ratio. A lone title has no
// hierarchy to lose.
bool two_blocks(const json& candidate) {
    const json& a = member_or_null(candidate, "assessments");
    return a.is_array() && a.size() == 2;
}

bool logs_match(std::span<const std::optional<double>> logs, const std::vector<HierarchyAssessment>& records) {
    if (logs.size() != records.size()) return false;
    for (std::size_t i = 0; i < logs.size(); ++i) {
        // A logarithm must be present exactly where the probe asked for one; an extra value is
        // refused just like a missing one.
        if (logs[i].has_value() != records[i].needs_log) return false;
        if (logs[i] && !(std::isfinite(*logs[i]) && std::abs(*logs[i]) <= kMaxLog)) return false;
    }
    return true;
}

}  // namespace

std::expected<StyleRankRequest, std::string> read_style_rank_request(const json& v, RepeatCursor at) {
    return kStyleRankRequestDecl.read(v, at);
}

// Compares the title to subtitle proportion of a candidate with that of the request, by whole
// blocks and by tallest lines. When there is nothing to compare it returns the neutral record
// early, before needs_log is set. Title and subtitle heights of 30 and 10 give a ratio of 3; a
// candidate with 40 and 8 gives 5, so w is about 1.67 and the warning is set.
std::expected<HierarchyAssessment, std::string> assess_title_hierarchy(const json& candidate, const json* requested,
                                                                      std::optional<double> log) {
    HierarchyAssessment out;
    out.hierarchy = json{{"logDeviation", 0}, {"warning", false}};
    if (requested == nullptr || !two_blocks(*requested) || !two_blocks(candidate)) return out;
    const json& q = requested->at("assessments");
    const json& c = candidate.at("assessments");
    if (!q[0].is_object() || !q[1].is_object()) return out;
    // A zero height would lead to a division by zero or a ratio of zero. Excluding it here also
    // keeps the line heights nonzero, since they fall back to the block height.
    for (const json* block : {&q[0], &q[1], &c[0], &c[1]}) {
        if (block_ink_height(*block) == 0) return out;
    }
    const double r = block_ink_height(q[0]) / block_ink_height(q[1]);
    const double p = block_ink_height(c[0]) / block_ink_height(c[1]);
    const double u = line_ink_height(q[0]) / line_ink_height(q[1]);
    const double v = line_ink_height(c[0]) / line_ink_height(c[1]);
    // Nonzero heights can still overflow: 2400 divided by 1e-310 is infinite.
    for (double ratio : {r, p, u, v}) {
        if (!std::isfinite(ratio) || !(ratio > 0)) return std::unexpected(std::string(kNonfiniteRatio));
    }
    const double w = p / r;
    const double line_w = v / u;
    // Dividing two finite ratios can overflow or underflow again, and such a value would have no
    // usable logarithm.
    if (w == 0 || std::isinf(w) || line_w == 0 || std::isinf(line_w)) {
        return std::unexpected(std::string(kNonfiniteRatio));
    }
    // Stays 0 in the probe pass, where no logarithm is known yet. The absolute value makes a ratio
    // that doubled count as much as one that halved.
    json deviation = 0;
    if (log) deviation = std::isfinite(*log) ? json(std::abs(*log)) : json(nullptr);
    out.hierarchy = json{{"logDeviation", deviation},
                         {"meaning", kHierarchyMeaning},
                         {"proposedLineRatio", v},
                         {"proposedRatio", p},
                         {"sourceLineRatio", u},
                         {"sourceRatio", r},
                         {"warning", w > kWarnAbove || w < kWarnBelow || line_w > kWarnAbove || line_w < kWarnBelow}};
    out.needs_log = true;
    // Only the block ratio is sent for a logarithm and so affects the score; the line ratio
    // affects just the warning.
    out.log_argument = w;
    return out;
}

// A lower number ranks first. The id is tested before the tier because the requested plan's tier
// is none of those named below and would otherwise put it last.
int rank_style_alternatives(const json& candidate) {
    if (member_or_null(candidate, "id") == "requested") return 0;
    const json& tier = member_or_null(candidate, "styleTier");
    if (tier == "same-font") return 1;
    if (tier == "related-style") return 2;
    return 3;
}

// Lower is better. A plan with changed text, size and y scores 11 + 1 + 1 = 13, a deviation of
// 0.25 adds 25, and each degraded assessment adds 100. A deviation of null adds nothing.
double assess_style_degradation(const json& candidate, const json& hierarchy) {
    double score = 0;
    const json& changes = member_or_null(candidate, "changes");
    if (changes.is_array()) {
        for (const json& change : changes) score += member_or_null(change, "property") == "text" ? 11 : 1;
    }
    const json& deviation = member_or_null(hierarchy, "logDeviation");
    if (deviation.is_number()) score += 100 * deviation.get<double>();
    const json& assessments = member_or_null(candidate, "assessments");
    if (assessments.is_array()) {
        for (const json& a : assessments) {
            if (member_or_null(a, "state") == "degraded") score += 100;
        }
    }
    return score;
}

// The cursor ends just past the match, so another call with the same cursor continues from there.
// The pointer refers into the caller's candidates and lives only as long as they do.
const json* read_requested_text_identity(std::span<const json> candidates, std::size_t& cursor) {
    while (cursor < candidates.size()) {
        const json& c = candidates[cursor++];
        if (member_or_null(c, "id") == "requested") return &c;
    }
    return nullptr;
}

// Returns one record per candidate in the same order, neutral ones included, because logs_match
// and the caller's logarithms depend on the positions. The first failing candidate ends the whole
// pass.
std::expected<std::vector<HierarchyAssessment>, std::string> collect_styled_text_records(std::span<const json> candidates,
                                                                                       const json* requested) {
    std::vector<HierarchyAssessment> records;
    for (const json& c : candidates) {
        auto assessed = assess_title_hierarchy(c, requested, std::nullopt);
        if (!assessed) return std::unexpected(std::move(assessed.error()));
        records.push_back(std::move(*assessed));
    }
    return records;
}

// Repeats the assessment, now with logarithms. logs_match must have accepted the list first: the
// loop stops at the shorter of the two, and a short list would leave candidates without a row.
std::expected<json, std::string> collect_styled_text_objects(std::span<const json> candidates, const json* requested,
                                                             std::span<const std::optional<double>> logs) {
    json rows = json::array();
    for (std::size_t i = 0; i < candidates.size() && i < logs.size(); ++i) {
        auto assessed = assess_title_hierarchy(candidates[i], requested, logs[i]);
        if (!assessed) return std::unexpected(std::move(assessed.error()));
        rows.push_back(json{{"hierarchy", std::move(assessed->hierarchy)}, {"id", member_or_null(candidates[i], "id")}});
    }
    return rows;
}

// Compares by tier first, then by score, then by id, so a lower score never lifts a plan above a
// better tier. hierarchies must hold a row for each candidate index, not just for the accepted
// ones.
bool order_style_candidates(std::span<const json> candidates, const json& hierarchies, std::size_t i, std::size_t j) {
    const int ti = rank_style_alternatives(candidates[i]);
    const int tj = rank_style_alternatives(candidates[j]);
    if (ti != tj) return ti < tj;
    const double si = assess_style_degradation(candidates[i], member_or_null(hierarchies[i], "hierarchy"));
    const double sj = assess_style_degradation(candidates[j], member_or_null(hierarchies[j], "hierarchy"));
    // Sorting needs a consistent order, which a NaN score would break. logs_match keeps the
    // deviations finite and within 1500.
    if (si != sj) return si < sj;
    const json& a = member_or_null(candidates[i], "id");
    const json& b = member_or_null(candidates[j], "id");
    if (!a.is_string() || !b.is_string()) return false;
    return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
}

json collect_style_records(std::span<const std::size_t> order, std::span<const json> candidates) {
    json ids = json::array();
    for (std::size_t at : order) ids.push_back(member_or_null(candidates[at], "id"));
    return ids;
}

// Finds the next glyph whose text contains one of the listed capitals; C, F, I, J, L, T and Z are
// not among them. The cursor moves past every glyph examined, so repeated calls walk through all
// matches until nullptr.
const json* read_glyph_box_metrics(std::span<const json> glyphs, std::size_t& cursor) {
    constexpr std::string_view kComplexCapitals = "ABDEGHKMNOPQRSUVWXY";
    while (cursor < glyphs.size()) {
        const json& glyph = glyphs[cursor++];
        const json& ch = member_or_null(glyph, "char");
        if (ch.is_string() && ch.get_ref<const std::string&>().find_first_of(kComplexCapitals) != std::string::npos) {
            return &glyph;
        }
    }
    return nullptr;
}

std::expected<json, std::string> run_style_rank(const StyleRankRequest& request, const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return std::unexpected(std::string(kRankCancelled));
    const json& list = *request.candidates;
    if (request.schema != 1 || request.algorithm != kStyleRankAlgorithm || list.empty() ||
        list.size() > kMaxCandidates || (request.operation != "probes" && request.operation != "rank")) {
        return std::unexpected(std::string(kRankContract));
    }
    if (auto checked = check_candidates(list); !checked) return std::unexpected(std::move(checked.error()));
    // A contiguous copy that the spans and the requested pointer below refer to, so it must not be
    // changed or resized after this point.
    const std::vector<json> candidates(list.begin(), list.end());
    std::size_t cursor = 0;
    const json* requested = read_requested_text_identity(candidates, cursor);
    auto records = collect_styled_text_records(candidates, requested);
    if (!records) return std::unexpected(std::move(records.error()));
    // Returns before the logs are looked at, as the caller cannot have them yet. Candidates
    // without a comparison get null, which keeps the list aligned.
    if (request.operation == "probes") {
        json arguments = json::array();
        for (const HierarchyAssessment& r : *records) arguments.push_back(r.needs_log ? json(r.log_argument) : json());
        return json{{"logArguments", std::move(arguments)}};
    }
    if (!logs_match(request.logs, *records)) return std::unexpected(std::string(kLogResults));
    auto rows = collect_styled_text_objects(candidates, requested, request.logs);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Only accepted candidates are ranked, yet the hierarchy rows cover all of them. The sort
    // moves indices, so each candidate stays tied to its row.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].at("accepted").get<bool>()) order.push_back(i);
    }
    std::ranges::stable_sort(order, [&](std::size_t i, std::size_t j) {
        return order_style_candidates(candidates, *rows, i, j);
    });
    return json{{"hierarchies", std::move(*rows)}, {"rankedIds", collect_style_records(order, candidates)}};
}

}  // namespace corv
