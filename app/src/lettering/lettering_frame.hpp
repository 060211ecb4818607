#pragma once
// The engine side of the frame the lettering commands share: what each command says when the job
// table refuses it, how its reply is shaped and which contract tag it carries, the signature of
// its engine, and the reply writer.
//
// An engine takes the decoded request and the job's cancel flag and answers a JSON value or a
// failure sentence. It checks its own contract and polls the flag at its own points.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"

namespace corv {

// The failure of a task that ended abnormally (it threw, or the pool dropped it unrun).
inline constexpr std::string_view kLetteringTaskFailed = "Native lettering task failed";

enum class LetteringReply : std::uint8_t {
    envelope,       // {"algorithm", "jobId", "result", "schema": 1}
    engine_object,  // the engine's own object with "jobId" set to the job's id
};

struct LetteringCommand {
    std::string_view name;
    std::string_view limit_sentence;  // four jobs listed, or the id already listed
    LetteringReply reply = LetteringReply::envelope;
    std::string_view algorithm;  // the envelope's contract tag (none for the engine's own object)
};

inline constexpr LetteringCommand kTextFrameCommand{"native_text_frame", "Native text preflight job limit or duplicate ID",
                                                    LetteringReply::envelope, "type65-frame-v1"};
inline constexpr LetteringCommand kStylePlanCommand{"native_style_plan", "Native style plan job limit or duplicate ID",
                                                    LetteringReply::envelope, "style69-plans-v1"};
inline constexpr LetteringCommand kStyleRankCommand{"native_style_rank", "Native style job limit or duplicate ID",
                                                    LetteringReply::envelope, "style69-rank-v1"};
inline constexpr LetteringCommand kFitAssessCommand{"native_fit_assess", "Native fit job limit or duplicate ID",
                                                    LetteringReply::envelope, "fit67-assessment-v1"};
inline constexpr LetteringCommand kGlyphStudyCommand{"native_glyph_study", "Native glyph job limit or duplicate ID",
                                                     LetteringReply::envelope, "glyph66-study-v1"};
inline constexpr LetteringCommand kTypographyRefineCommand{"native_typography_refine",
                                                           "Native typography job limit or duplicate ID",
                                                           LetteringReply::envelope, "typography66-refinement-v1"};
inline constexpr LetteringCommand kStrokeGenerateCommand{"native_stroke_generate", "Native Stroke job limit or duplicate ID",
                                                         LetteringReply::engine_object, ""};

template <class Request>
using LetteringEngine = std::function<std::expected<nlohmann::json, std::string>(const Request&, const CancelFlag&)>;

// The reply of a finished engine: the envelope around `result`, or `result` itself with its
// "jobId" member replaced. Keys come out in ascending byte order when written.
nlohmann::json lettering_reply(const LetteringCommand& command, std::uint64_t job_id, nlohmann::json result);

}  // namespace corv
