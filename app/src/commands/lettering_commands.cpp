/*
 * Builds the table rows of the lettering commands, pairing a request reader with the engine that
 * takes the same request type. At call time the row's handler passes the request it was given to
 * run_lettering_command, which lists the job and runs the engine with that job's cancel flag. An
 * engine sees just the request and the flag; the listing, the reply and the failure text are left
 * to the shared frame.
 */
#include "commands/lettering_commands.hpp"

#include "lettering/fit_assessment.hpp"
#include "lettering/glyph_study.hpp"
#include "lettering/stroke_following.hpp"
#include "lettering/style_plan.hpp"
#include "lettering/style_rank.hpp"
#include "lettering/text_frame.hpp"
#include "lettering/typography_refinement.hpp"

namespace corv {

std::expected<void, std::string> register_lettering_commands(CommandTable& table) {
    // A row that names no subsystem falls to Subsystem::lettering. Glyph study and typography
    // refinement pass Subsystem::glyphs, since the owner has to match the engine the row runs.
    return add_rows(table, {
                               declare_lettering_command<TextFrameRequest, read_text_frame_request>(
                                   kTextFrameCommand, check_text_frame),
                               declare_lettering_command<StylePlanRequest, read_style_plan_request>(
                                   kStylePlanCommand, run_style_plan),
                               declare_lettering_command<StyleRankRequest, read_style_rank_request>(
                                   kStyleRankCommand, run_style_rank),
                               declare_lettering_command<FitRequest, read_fit_request>(
                                   kFitAssessCommand,
                                   [](const FitRequest& request, const CancelFlag& cancel) {
                                       // The lambda gives the engine the two-argument shape the
                                       // frame calls.
                                       return assess_fit(request, cancel);
                                   }),
                               declare_lettering_command<GlyphStudyRequest, read_glyph_study_request>(
                                   kGlyphStudyCommand, study_glyphs, Subsystem::glyphs),
                               declare_lettering_command<TypographyRequest, read_typography_request>(
                                   kTypographyRefineCommand, refine_typography, Subsystem::glyphs),
                               declare_lettering_command<StrokeRequest, read_stroke_request>(
                                   kStrokeGenerateCommand,
                                   [](const StrokeRequest& request, const CancelFlag& cancel) {
                                       return generate_stroke_centers(request, cancel);
                                   }),
                           });
}

}  // namespace corv
