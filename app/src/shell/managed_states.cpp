/*
 * Fills the state registry at startup and starts the background threads that tend the job
 * registries. `register_startup_states` has to run first, because
 * `register_owned_job_states_and_sweepers` looks up `FilledJobs` and `PreparedDesktop` and fails
 * without them. The job states share the one `FilledJobs` table with their sweepers, except
 * `Portraits`. The remaining functions read what was registered.
 */
#include "shell/managed_states.hpp"

#include <utility>

namespace corv {

void register_startup_states(StateRegistry& states) {
    states.emplace<TextPreservation>();
    states.emplace<ColorPolicy>();
    states.emplace<TextComposition>();
    states.emplace<ManualColor>();
    states.emplace<EditorActions>();
    // The installed program is the file this process was started from, read once here.
    auto updates = std::make_shared<Updates41>();
    updates->installed_program = running_program_path();
    states.add(std::move(updates));
    states.emplace<SmartRepair>();
    states.emplace<Editing>();
    states.emplace<SourceEditing>();
    states.emplace<DropEditing>();
    states.emplace<Files>();
    states.emplace<FilledJobs>();
    states.emplace<PortraitJobs>();
    states.emplace<BoundsUploads>();
    states.emplace<QualityUploads>();
    states.emplace<LocalDetailUploads>();
    states.emplace<SourceUploads>();
    states.emplace<PrecisionUploads>();
    states.emplace<ColorUploads>();
    states.emplace<PreparedDesktop>();
}

SweepOptions owned_job_sweep_options(std::string_view registry_name, std::shared_ptr<FilledJobs> filled_jobs) {
    SweepOptions options;
    if (registry_name == "Portraits") {
        options.idle_limit = kPortraitIdleLimit;  // portrait jobs are not listed in FilledJobs
        return options;
    }
    options.idle_limit = kJobIdleLimit;
    options.table = std::move(filled_jobs);
    // Only image generations set an id offset and ask for the side table to be cleaned; the other
    // names that reach this point keep the defaults of `SweepOptions` for both.
    if (registry_name == "ImageGenerations") {
        options.id_offset = kImageJobIdOffset;
        options.clean_side_table = true;
    }
    return options;
}

namespace {

template <class State>
std::expected<void, std::string> register_and_sweep(StateRegistry& states, std::string_view name,
                                                    const MonotonicClock& clock) {
    states.emplace<State>();
    auto state = states.get<State>();
    std::shared_ptr<FilledJobs> table;
    // The name decides whether a table is needed and which options are used, so it must match the
    // strings tested in `owned_job_sweep_options`. A misspelt "Portraits" would get the general
    // idle limit and a table.
    if (name != "Portraits") {
        table = states.get<FilledJobs>();
        if (!table) return std::unexpected(std::string("managed state FilledJobs is not registered"));
    }
    return start_job_registry_sweeper(state->registry, owned_job_sweep_options(name, std::move(table)), clock);
}

}  // namespace

std::expected<void, std::string> register_owned_job_states_and_sweepers(StateRegistry& states, MonotonicClock clock) {
    // An empty clock means the steady one. It is filled in before the first sweeper starts, as
    // each of them is given it.
    if (!clock) clock = steady_monotonic_clock();
    // Each step below assigns `result` and is then tested by `&&`, so the first failure ends the
    // chain and its text is kept. Steps that already succeeded are not undone here: their states
    // stay registered.
    std::expected<void, std::string> result;
    (void)((result = register_and_sweep<ColorJobs>(states, "ColorJobs", clock)) &&
           (result = register_and_sweep<GlyphJobs>(states, "GlyphJobs", clock)) &&
           (result = register_and_sweep<Portraits>(states, "Portraits", clock)) &&
           (result = register_and_sweep<ImageGenerations>(states, "ImageGenerations", clock)) &&
           (result = register_and_sweep<EnableEdits>(states, "EnableEdits", clock)) &&
           (result = register_and_sweep<SizeEdits>(states, "SizeEdits", clock)) &&
           (result = register_and_sweep<StoneEdits>(states, "StoneEdits", clock)) &&
           (result = register_and_sweep<Repairs>(states, "Repairs", clock)) &&
           (result = register_and_sweep<Generations>(states, "Generations", clock)));
    if (!result) return result;
    // The tenth thread: the prepared registry's maintenance, which never waits for a busy registry.
    auto prepared = states.get<PreparedDesktop>();
    if (!prepared) return std::unexpected(std::string("managed state PreparedDesktop is not registered"));
    auto filled = states.get<FilledJobs>();
    if (!filled) return std::unexpected(std::string("managed state FilledJobs is not registered"));
    // The captures are copies because the detached thread runs on after this function returns; a
    // reference to a local would dangle.
    return start_detached_thread([sources = prepared->sources, jobs = prepared->jobs, filled]() {
        run_prepared_maintenance(sources, jobs, filled);
    });
}

StaleUploadSweepSet stale_upload_sweep_set(const StateRegistry& states) {
    // The set gets plain pointers and owns nothing, so the registry must keep these states alive
    // while the set is in use. A state that is not registered gives a null pointer.
    StaleUploadSweepSet set;
    set.bounds = states.get<BoundsUploads>().get();
    set.quality = states.get<QualityUploads>().get();
    set.source = states.get<SourceUploads>().get();
    set.color = states.get<ColorUploads>().get();
    set.precision = states.get<PrecisionUploads>().get();
    set.local_detail = states.get<LocalDetailUploads>().get();
    return set;
}

std::filesystem::path library_folder_of(const std::shared_ptr<DesignLibrary>& library) {
    // Either pointer may be null, the holder or the library inside it; both cases give an empty
    // path.
    return library && library->library ? library->library->root : std::filesystem::path();
}

}  // namespace corv
