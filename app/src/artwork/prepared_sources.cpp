/*
 * Keeps decoded artwork sources, each with its colour analysis, in a table under numeric handles,
 * and the matching job records in a second table. A finish turns an upload into pixels and a mask,
 * checks them against the identity's declared policy, has them analysed and registers the source,
 * then stores a job record; if the record cannot be kept, source and job are dropped again.
 * Source, record and filled job share one cancel flag, so raising it retires all of them.
 * Functions that take the table itself expect the caller to hold the registry lock, while those
 * that take a registry lock it themselves. A periodic sweep removes what was cancelled or has
 * grown too old.
 */
#include "artwork/prepared_sources.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "artwork/source_masks.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "jobs/source_uploads.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// The age limit is inclusive: a source whose age equals the table's expiry is already gone. A
// raised cancel flag expires it at any age.
bool prepared_source_expired(const PreparedSource& source, const PreparedSourceTable& table, MonotonicInstant now) {
    return is_cancelled(source.cancel) || elapsed_since(source.created, now) >= table.expiry;
}

// Summed afresh on each call, so erasing a source or growing its count needs no running total to
// be kept in step.
std::uint64_t total_resident(const PreparedSourceTable& table) {
    std::uint64_t total = 0;
    for (const auto& [handle, source] : table.sources) total += source.resident_bytes;
    return total;
}

// True when `extra` more bytes would bring the registry above its budget.
bool over_budget(const PreparedSourceTable& table, std::uint64_t extra) {
    // The first test keeps the unsigned subtraction from wrapping, and adding the two amounts,
    // which could overflow, is avoided. With a budget of 100 and 30 extra bytes, 70 resident bytes
    // still fit and 71 do not; 120 extra bytes are refused before anything is subtracted.
    return table.resident_budget < extra || total_resident(table) > table.resident_budget - extra;
}

// Refuses for two reasons: the table is full, or the job already holds a source, since one job may
// own only one at a time. Callers sweep first, so expired sources do not count against either
// limit.
bool job_limit_reached(const PreparedSourceTable& table, std::uint64_t job_id) {
    if (table.sources.size() >= kMaxPreparedSources) return true;
    for (const auto& [handle, source] : table.sources) {
        if (source.identity.job_id == job_id) return true;
    }
    return false;
}

// The colour request must arrive without pixels or mask, because the creation moves in those of
// the prepared source. Sizes and settings are compared exactly, with no tolerance, so both
// requests have to come from the same values.
bool same_inputs(const SourcePreparationRequest& source, const ColorAnalysisRequest& request, std::uint64_t job_id) {
    const ColorOptions& o = request.options;
    const PhysicalSettings& p = source.physical;
    return !source.trace && source.job_id == job_id && request.rgba.empty() && request.mask.empty() &&
           source.width == request.width && source.height == request.height && p.width == o.width &&
           p.height == o.height && p.diameter == o.diameter && p.hole_extra == o.hole_extra && p.gap == request.gap &&
           source.settings.white == o.white && source.settings.ignore_white == o.ignore_white;
}

// The pairing is strict both ways: the outline and contour modes accept only their own strategy,
// and any other mode refuses both of those strategies but accepts whatever else is named.
bool strategy_fits_mode(std::string_view strategy, std::string_view mode) {
    if (mode == "outline") return strategy == kOutlineStrategy;
    if (mode == "contour") return strategy == kContourStrategy;
    return strategy != kOutlineStrategy && strategy != kContourStrategy;
}

// The stencil foreground only when the colour settings ask for it by name.
bool artwork_foreground(const ColorAnalysisRequest& request) {
    // Missing settings, settings that are no object, an absent key and a value that is no string
    // all give true, so a malformed request falls back to the artwork foreground and is not
    // refused here.
    if (!request.settings || !request.settings->is_object()) return true;
    auto it = request.settings->find("foreground70d");
    return !(it != request.settings->end() && it->is_string() && it->get_ref<const std::string&>() == "stencil");
}

// The gap sits beside the options in the request, but a job record keeps them together in one
// object, so it is merged in here.
json options_with_gap(const ColorAnalysisRequest& request) {
    const ColorOptions& o = request.options;
    return json{{"width", o.width},         {"height", o.height}, {"diameter", o.diameter},
                {"holeExtra", o.hole_extra}, {"ignoreWhite", o.ignore_white}, {"white", o.white},
                {"gap", request.gap}};
}

// Takes out the source under `handle` while it still holds `flag`, without a sentence for a broken
// registry: for a finish that fails after its source was made.
void drop_unrecorded_source(PreparedSourceRegistry& registry, std::uint64_t handle, const CancelFlag& flag) {
    PoisonableMutex::Guard guard = registry.mutex.lock_unless_poisoned();
    if (!guard) return;
    // The flag is compared as well as the handle, so an entry that belongs to another finish is
    // left alone.
    if (auto it = registry.table.sources.find(handle); it != registry.table.sources.end() && it->second.cancel == flag) {
        registry.table.sources.erase(it);
    }
}

}  // namespace

// The result is compared with the source policy in the identity, so its keys and nesting are a
// contract: a renamed or added key makes creation refuse policies built the old way. Numbers that
// are not finite become null and match only a null in the policy.
json build_source_preparation_json(const SourcePreparationRequest& source) {
    const PhysicalSettings& p = source.physical;
    const SourceSettings& s = source.settings;
    return json{{"schema", source.schema},
                {"preparation", source.preparation},
                {"width", source.width},
                {"height", source.height},
                {"physical",
                 {{"width", finite_or_null(p.width)},
                  {"height", finite_or_null(p.height)},
                  {"diameter", finite_or_null(p.diameter)},
                  {"holeExtra", finite_or_null(p.hole_extra)},
                  {"gap", finite_or_null(p.gap)},
                  {"density", finite_or_null(p.density)},
                  {"spaceX", finite_or_null(p.space_x)},
                  {"spaceY", finite_or_null(p.space_y)}}},
                {"settings",
                 {{"threshold", finite_or_null(s.threshold)},
                  {"brightness", finite_or_null(s.brightness)},
                  {"contrast", finite_or_null(s.contrast)},
                  {"white", finite_or_null(s.white)},
                  {"ignoreWhite", s.ignore_white},
                  {"invert", s.invert},
                  {"minFeature", finite_or_null(s.min_feature)},
                  {"detail", finite_or_null(s.detail)}}},
                {"mode", source.mode}};
}

// Counts capacity and not size, since reserved memory is held too. Two path slots whose paths have
// room for 10 and 5 points, with a distance field of 100 entries, give 48 + 240 + 400 = 688 bytes.
// The mask is not included.
std::uint64_t prepared_data_resident_bytes(const PreparedVariant& variant) {
    std::uint64_t bytes = 24 * static_cast<std::uint64_t>(variant.paths.capacity());
    for (const SourcePath& path : variant.paths) bytes += 16 * static_cast<std::uint64_t>(path.capacity());
    if (variant.distance) bytes += 4 * static_cast<std::uint64_t>(variant.distance->capacity());
    return bytes;
}

// One clock reading serves the whole pass, so every entry is judged at the same instant, and a
// caller may read the clock before it takes the lock.
void sweep_prepared_sources(PreparedSourceTable& table, MonotonicInstant now) {
    std::erase_if(table.sources, [&](const auto& entry) { return prepared_source_expired(entry.second, table, now); });
}
void sweep_prepared_sources(PreparedSourceTable& table) { sweep_prepared_sources(table, table.clock()); }

// Sweeps first, so an expired source is reported as an unknown handle even to its rightful owner.
// The pointer refers to the table's own entry: use it only under the registry lock and not after
// that entry is erased.
std::expected<PreparedSource*, std::string> find_prepared_source(PreparedSourceTable& table, std::uint64_t handle,
                                                                 const Identity& identity) {
    sweep_prepared_sources(table);
    auto it = table.sources.find(handle);
    if (it == table.sources.end()) return fail(kUnknownPreparedHandle);
    if (!same_prepared_identity(it->second.identity, identity)) return fail(kPreparedIdentityMismatch);
    return &it->second;
}

// Goes through the lookup, so only a matching identity can erase a source. An expired one has been
// swept by then and gives the unknown-handle error.
std::expected<void, std::string> release_prepared_source(PreparedSourceTable& table, std::uint64_t handle,
                                                         const Identity& identity) {
    auto found = find_prepared_source(table, handle, identity);
    if (!found) return std::unexpected(std::move(found.error()));
    table.sources.erase(handle);
    return {};
}

// The cheap checks come first and the analysis last, so a bad identity, a dependency mismatch or a
// reached limit costs no colour work. The table gains an entry only after the analysis succeeded,
// was not cancelled and fits the budget.
std::expected<json, std::string> register_prepared_color_source(PreparedSourceTable& table, const Identity& identity,
                                                                ColorAnalysisRequest request,
                                                                const CancelFlag& cancel, bool editor) {
    sweep_prepared_sources(table);
    if (auto checked = check_new_prepared_identity(identity); !checked) return std::unexpected(checked.error());
    auto identity_text = identity_json_text(identity);
    if (!identity_text) return std::unexpected(std::move(identity_text.error()));
    if (!table.stages.dependency_record || !table.stages.analyze) return fail("Prepared color analysis is unavailable");
    const json dependencies = table.stages.dependency_record(request);
    // The dependency record is rebuilt from the request itself and compared with the one the
    // identity declares. An identity without dependencies is refused, not treated as a match.
    if (!identity.dependencies || !json_values_equal_numeric(dependencies, *identity.dependencies)) {
        return fail("Prepared-source dependency mismatch");
    }
    // The request must carry a result object whose "stones" is an array with nothing in it. A
    // missing result or a missing "stones" is not taken as empty and is refused too.
    const bool empty_points = request.result && request.result->is_object() && request.result->contains("stones") &&
                              (*request.result)["stones"].is_array() && (*request.result)["stones"].empty();
    if (!empty_points) return fail("Prepared source requires empty authoritative points");
    if (job_limit_reached(table, identity.job_id)) return fail(kPreparedJobLimit);
    // Counted before the analysis runs, so preparations that then fail or are cancelled are
    // included. The count is not lowered when a source goes.
    ++table.source_preparations;

    // Without an editor the colour work is done as the combined step. For an editor the contour
    // strategy takes the single step, and every other strategy takes the outline step.
    const PreparedColorStep step = !editor                           ? PreparedColorStep::combined
                                   : identity.strategy == kContourStrategy ? PreparedColorStep::single
                                                                           : PreparedColorStep::outline;
    auto analysis = table.stages.analyze(request, step, identity.strategy == kOutlineStrategy, cancel);
    if (!analysis) return std::unexpected(std::move(analysis.error()));
    request.color_runs.reset();  // they served the colour step's labelling; the source keeps its pixels
    // The flag may have been raised while the analysis ran; its result is then discarded before a
    // handle is used up.
    if (is_cancelled(cancel)) return fail("Prepared source cancelled");
    const std::uint64_t resident = analysis->resident_bytes + identity_text->size();
    if (over_budget(table, resident)) return fail("Prepared-source resident budget exceeded");
    // The handle is taken only after the checks above have passed, so a refusal by them leaves
    // next_handle unchanged. The finish relies on this to tell whether a creation got as far as
    // inserting. Zero comes up only once the counter has wrapped, and is refused.
    const std::uint64_t handle = table.next_handle++;
    if (handle == 0) return fail("Prepared-source handle exhausted");

    PreparedSource source;
    source.identity = identity;
    source.color.request = std::move(request);
    source.color.analysis = std::move(*analysis);
    source.created = table.clock();
    source.cancel = cancel;
    source.resident_bytes = resident;
    table.sources.insert_or_assign(handle, std::move(source));
    return json{{"schema", 1},
                {"contract", kPreparedSourceContract},
                {"handle", handle},
                {"residentBytes", resident},
                {"sourcePreparations", table.source_preparations}};
}

// Validates, prepares the pixels, registers the source, then attaches the geometry. Both requests
// are taken by value because their buffers are moved along this path and not copied.
std::expected<json, std::string> create_prepared_source(PreparedSourceTable& table, const Identity& identity,
                                                        SourcePreparationRequest source, ColorAnalysisRequest request,
                                                        const CancelFlag& cancel, bool editor,
                                                        UploadPieceReader* received) {
    sweep_prepared_sources(table);
    // The registration checks this again, but asking here spares a refused job the whole pixel
    // preparation.
    if (job_limit_reached(table, identity.job_id)) return fail(kPreparedJobLimit);
    if (!same_inputs(source, request, identity.job_id)) {
        return fail("Native source/color input mismatch or duplicate pixel buffers");
    }
    // The policy is rebuilt from the actual preparation request, so the identity cannot declare
    // sizes, settings or a mode other than those the pixels are prepared with.
    if (!identity.source_policy || !json_values_equal_numeric(build_source_preparation_json(source),
                                                              *identity.source_policy)) {
        return fail("Native source policy mismatch");
    }
    if (!strategy_fits_mode(identity.strategy, source.mode)) return fail("Native strategy/mode mismatch");

    auto prepared = prepare_color_source70y(source, artwork_foreground(request), cancel, received);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    // The runs are obtained while the source still holds its pixels; the next line moves those
    // into the colour request.
    request.color_runs = received_color_runs(received, source);
    request.rgba = std::move(source.rgba);
    request.mask = std::move(prepared->variant.mask);
    // Measured after the mask has moved to the colour request, so only the paths and the distance
    // field are left to count.
    const std::uint64_t data_bytes = prepared_data_resident_bytes(prepared->variant);

    auto reply = register_prepared_color_source(table, identity, std::move(request), cancel, editor);
    if (!reply) return reply;
    const std::uint64_t handle = (*reply)["handle"].get<std::uint64_t>();
    // The source registered just above is already in the total, so only the bytes still to be
    // added are tested. On refusal the entry is erased, but its handle stays used.
    if (over_budget(table, data_bytes)) {
        table.sources.erase(handle);
        return fail("Prepared contour resident budget exceeded");
    }
    PreparedSource& entry = table.sources.at(handle);
    entry.resident_bytes += data_bytes;
    // Only the pixels were moved out of the source request, so its mode, physical settings and
    // sizes are still intact here.
    entry.preparation = PreparedSourceData{std::move(prepared->variant), source.mode, source.physical, source.width,
                                           source.height};
    (*reply)["residentBytes"] = entry.resident_bytes;
    (*reply)["nativeSourceMS"] = finite_or_null(prepared->native_ms);
    (*reply)["sourcePreparation"] = kSourcePreparation;
    return reply;
}

// Writes the chosen mode into the source's settings when asked to, and returns the settings as
// they then stand. Without that request they come back unchanged, or as null if there are none.
std::expected<json, std::string> resolve_default_color_mode(PreparedSourceTable& table, std::uint64_t handle,
                                                            const Identity& identity, bool resolve,
                                                            const std::optional<std::string>& default_mode) {
    auto found = find_prepared_source(table, handle, identity);
    if (!found) return std::unexpected(std::move(found.error()));
    PreparedColorRecord& color = (*found)->color;
    if (resolve) {
        std::string candidate = "single";
        // An explicit default wins, then the mode the analysis reported, then "single". With no
        // default and an analysis mode of "auto", the settings get "auto" and single_color becomes
        // false; any mode besides those two is refused before anything changes.
        if (default_mode) {
            candidate = *default_mode;
        } else if (const json& result = color.analysis.result;
                   result.is_object() && result.contains("mode") && result["mode"].is_string()) {
            candidate = result["mode"].get<std::string>();
        }
        if (candidate != "single" && candidate != "auto") return fail("Unsupported default source-color mode");
        json settings = color.request.settings ? *color.request.settings : json(nullptr);
        // Settings that are no object have nowhere to hold a mode; null starts an empty one.
        if (settings.is_null()) settings = json::object();
        if (!settings.is_object()) return fail("Unsupported default source-color mode");
        settings["mode"] = candidate;
        // The settings are copied, altered and replaced as a new shared record, so another holder
        // of the old one does not see its mode change.
        color.request.settings = make_shared_json(settings);
        color.single_color = candidate == "single";
    }
    json copy = color.request.settings ? *color.request.settings : json(nullptr);
    const auto& preparation = (*found)->preparation;
    // This applies even when no mode was resolved. An outline source whose "outlineColor" is
    // "single" is treated as single-coloured although its "mode" may still read "auto"; the step
    // can only set the flag, never clear it.
    if (preparation && preparation->mode == "outline" && copy.is_object()) {
        auto it = copy.find("outlineColor");
        if (it != copy.end() && it->is_string() && it->get_ref<const std::string&>() == "single") {
            color.single_color = true;
        }
    }
    return copy;
}

// Attributes the stones of the result to the source's colours, with a check that the source is
// live both before and after the work. The caller must hold the registry lock, as the found entry
// is used throughout.
std::expected<json, std::string> check_prepared_source_alive(PreparedSourceTable& table, std::uint64_t handle,
                                                             const Identity& identity, const json& result) {
    auto found = find_prepared_source(table, handle, identity);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!table.stages.attribute) return fail("Prepared color analysis is unavailable");
    auto attributed = table.stages.attribute((*found)->color, result, (*found)->cancel);
    if (!attributed) return attributed;
    // Attribution can take long enough for the source to expire or be cancelled meanwhile, so the
    // clock is read again and a finished answer is refused. The entry itself is left for the next
    // sweep.
    if (prepared_source_expired(**found, table, table.clock())) return fail("Prepared source cancelled or expired during work");
    return attributed;
}

// The lock is held for the whole attribution, so no sweep or release can erase the source while
// its colours are being read.
std::expected<json, std::string> run_prepared_attribution(PreparedSourceRegistry& registry, std::uint64_t handle,
                                                          const Identity& identity, const json& result) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return check_prepared_source_alive(registry.table, handle, identity, result);
}

json prepared_status_locked(PreparedSourceTable& table) {
    // Sweeping before counting keeps expired sources out of the reported jobs and bytes.
    sweep_prepared_sources(table);
    return json{{"liveJobs", table.sources.size()},
                {"residentBytes", total_resident(table)},
                {"sourcePreparations", table.source_preparations}};
}

std::expected<json, std::string> run_prepared_status(PreparedSourceRegistry& registry) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return prepared_status_locked(registry.table);
}

// Removes the record, raises its flag, then takes the job off the filled list. The two locks are
// held one after the other, never together. An unknown id counts as success and leaves the filled
// list untouched; an empty `only` accepts whichever record is stored.
std::expected<void, std::string> release_prepared_job(PreparedJobRegistry& jobs, FilledJobs& filled,
                                                      std::uint64_t job_id, const CancelFlag& only) {
    CancelFlag flag;
    {
        auto guard = jobs.mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        auto it = jobs.jobs.find(job_id);
        if (it == jobs.jobs.end()) return {};
        // A newer finish may have stored its own record under the id since this one was collected.
        if (only && it->second.cancel != only) return {};
        flag = std::move(it->second.cancel);
        jobs.jobs.erase(it);
    }
    // The source made by the same finish holds this flag too, so it counts as expired from here on
    // and the next sweep of the sources erases it.
    raise_cancel_flag(flag);
    auto guard = filled.mutex.lock();
    // When this lock fails, the record is already gone and the flag raised; the error does not
    // mean that nothing was done.
    if (!guard) return std::unexpected(std::move(guard.error()));
    remove_job_if_current_locked(filled.jobs, job_id, flag);
    guard->unlock();
    return {};
}

// Hands out a copy, so the caller can work for long without the job lock, but later changes to the
// stored record do not reach it. `missing` is the error text for an id that is not there.
std::expected<PreparedJobRecord, std::string> copy_prepared_job(PreparedJobRegistry& jobs, std::uint64_t job_id,
                                                                std::string_view missing) {
    std::optional<PreparedJobRecord> copy;
    {
        auto guard = jobs.mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        // Only a copy runs under the lock: one that finds no memory has changed no record, so the
        // lock is given back instead of refusing every later prepared job.
        release_on_throw(*guard, [&] {
            if (auto it = jobs.jobs.find(job_id); it != jobs.jobs.end()) copy.emplace(it->second);
        });
    }
    // Worded once the lock is given back.
    if (!copy) return fail(missing);
    return std::move(*copy);
}

// The source goes first because its lookup checks handle and identity: a mismatch returns before
// the job is touched. The inner block gives the registry lock back before the job locks are taken.
std::expected<json, std::string> run_prepared_release(PreparedSourceRegistry& registry, PreparedJobRegistry& jobs,
                                                      FilledJobs& filled, std::uint64_t handle,
                                                      const Identity& identity) {
    {
        auto guard = registry.mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        auto released = release_prepared_source(registry.table, handle, identity);
        if (!released) return std::unexpected(std::move(released.error()));
    }
    auto job = release_prepared_job(jobs, filled, identity.job_id);
    if (!job) return std::unexpected(std::move(job.error()));
    return json(nullptr);
}

void sweep_prepared_jobs(PreparedSourceRegistry& sources, PreparedJobRegistry& jobs, FilledJobs& filled,
                         bool wait_for_sources) {
    // The clock is read before the lock: under it the sweep only compares and erases, so a clock
    // that fails leaves the sources table usable.
    const MonotonicInstant sources_now = sources.table.clock();
    // With waiting, the sweep stands in line for the registry lock. Without it, a busy lock ends
    // the whole pass at once, jobs included, so maintenance never queues behind a long engine run.
    if (wait_for_sources) {
        auto guard = sources.mutex.lock();
        if (!guard) return;
        sweep_prepared_sources(sources.table, sources_now);
    } else {
        auto attempt = sources.mutex.try_lock();
        if (attempt.status != PoisonableMutex::TryStatus::acquired) return;
        sweep_prepared_sources(sources.table, sources_now);
    }
    // Expired jobs are only listed under the lock and released after it, because
    // release_prepared_job takes the same lock itself.
    std::vector<std::pair<std::uint64_t, CancelFlag>> collected;
    {
        auto guard = jobs.mutex.lock();
        if (!guard) return;
        // The table is only read here: a collection that fails (no memory for its list) must not
        // leave it poisoned for every later job. What was collected is released, and the next pass
        // sweeps the rest.
        try {
            const MonotonicInstant now = jobs.clock();
            for (const auto& [id, record] : jobs.jobs) {
                // The idle limit is inclusive and is measured from the record's start on the job
                // table's own clock, which need not be the clock of the sources.
                if (is_cancelled(record.cancel) || elapsed_since(record.started, now) >= kPreparedJobIdleLimit) {
                    collected.emplace_back(id, record.cancel);
                }
            }
        } catch (...) {
        }
    }
    // Each flag is passed along so that a record stored under the same id since the collection
    // survives. A release that fails does not stop the others.
    for (auto& [id, flag] : collected) (void)release_prepared_job(jobs, filled, id, flag);
}

void maintain_prepared_registry(PreparedSourceRegistry& sources, PreparedJobRegistry& jobs, FilledJobs& filled) {
    sweep_prepared_jobs(sources, jobs, filled, false);
}

// The registries are taken as shared pointers by value, so they stay alive for as long as this
// loop runs. It ends when the wait returns false.
void run_prepared_maintenance(std::shared_ptr<PreparedSourceRegistry> sources, std::shared_ptr<PreparedJobRegistry> jobs,
                              std::shared_ptr<FilledJobs> filled, std::chrono::nanoseconds period,
                              std::stop_token stop) {
    while (sweeper_wait(period, stop)) {
        // A pass that fails must not end the program from this thread: the next pass, a period
        // later, does what this one left.
        try {
            maintain_prepared_registry(*sources, *jobs, *filled);
        } catch (...) {
        }
    }
}

// ---------------------------------------------------------------------------------------------

std::expected<json, std::string> run_prepared_source_finish(PreparedSourceRegistry& registry, const CancelFlag& cancel,
                                                            const Identity& identity, ColorAnalysisRequest request,
                                                            PendingUpload upload, bool editor, bool resolve_default,
                                                            const std::optional<std::string>& default_mode,
                                                            MonotonicInstant now) {
    // The upload is completed before the registry lock is requested, so joining its bytes holds up
    // no other prepared source.
    auto finished = finish_native_upload(std::move(upload), now);
    if (!finished) return std::unexpected(std::move(finished.error()));
    // The pointer form of the cast gives null on a different type and does not throw. It points
    // into the finished upload, which therefore has to outlive the creation below.
    auto* source = std::any_cast<SourcePreparationRequest>(&finished->declaration);
    // Every source upload is declared with a source request; anything else was never one.
    if (source == nullptr) return fail(unknown_source_upload_error());
    source->rgba = std::move(finished->bytes);

    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    PreparedSourceTable& table = registry.table;
    // A creation takes exactly one handle, the next one, and inserts its source under it: a creation
    // or a resolution that fails by an exception (no memory for a sentence, a copy, the analysis or
    // the reply) takes that source out again, which leaves the table as every later taker may find
    // it (the sweep's removals and the count of preparations stand), and gives the lock back instead
    // of refusing every later prepared source.
    const std::uint64_t handle = table.next_handle;
    return release_on_throw(
        *guard,
        [&]() -> std::expected<json, std::string> {
            auto reply = create_prepared_source(table, identity, std::move(*source), std::move(request), cancel,
                                                editor, finished->reader.get());
            if (!reply) return reply;
            if (editor) {
                auto settings = resolve_default_color_mode(table, handle, identity, resolve_default, default_mode);
                // A returned error is not an exception and does not reach the rollback below, so
                // the new source has to be released here.
                if (!settings) {
                    (void)release_prepared_source(table, handle, identity);
                    return std::unexpected(std::move(settings.error()));
                }
                (*reply)["resolvedSettings"] = std::move(*settings);
            }
            return reply;
        },
        [&] {
            // If the counter has not moved, no source was inserted and nothing needs undoing.
            if (table.next_handle != handle) table.sources.erase(handle);
        });
}

// Builds what can be known before the upload is touched, so a policy mismatch leaves the upload
// where it was. The cancel flag and start time are filled in later, and an editor's settings are
// replaced by the resolved ones.
std::expected<PreparedJobRecord, std::string> prepare_finish_job_record(const ColorAnalysisRequest& request,
                                                                        FinalPolicy policy) {
    // The manual guard of the request and enabled60 of the policy must agree, both on or both off;
    // either one alone is a mismatch.
    if (policy.schema != 1 || policy.algorithm != kConfiguredSourceColorAlgorithm || policy.color58 ||
        request.manual_guard != policy.enabled60) {
        return fail(kPreparedPolicyMismatch);
    }
    json options = options_with_gap(request);
    if (policy.editor && !policy.geometry) return fail(kEditorNeedsGeometry);
    PreparedJobRecord record;
    record.policy = std::move(policy);
    record.math_profile = request.math_profile;
    record.settings = request.settings ? *request.settings : json(nullptr);
    record.options = std::move(options);
    return record;
}

// Checks the policy, takes the upload, runs the heavy work through run_task and finally stores the
// job record. Success is reported only once both the source and its record are in their tables.
std::expected<json, std::string> finish_prepared_source(const PreparedFinishStates& states, const Identity& identity,
                                                        ColorAnalysisRequest request, FinalPolicy policy,
                                                        const PreparedTaskRunner& run_task) {
    auto record = prepare_finish_job_record(request, std::move(policy));
    if (!record) return std::unexpected(std::move(record.error()));
    const std::uint64_t job_id = identity.job_id;
    auto taken = take_listed_source_upload(states.filled, states.uploads, job_id, unknown_source_upload_error());
    if (!taken) return std::unexpected(std::move(taken.error()));
    CancelFlag flag = taken->cancel;

    const bool editor = record->policy.editor;
    const bool resolve = record->policy.resolve_default;
    const std::optional<std::string> default_mode = record->policy.default_mode;
    PreparedSourceRegistry& registry = *states.prepared.sources;
    const MonotonicClock& clock = states.clock;
    std::expected<json, std::string> outcome;
    try {
        // The body borrows locals by reference and moves the request and the upload out, so the
        // runner must finish it before returning and run it no more than once.
        outcome = run_task([&]() {
            return run_prepared_source_finish(registry, flag, identity, std::move(request), std::move(taken->upload),
                                              editor, resolve, default_mode, clock());
        });
    } catch (...) {
        // The task failed inside: the job must not stay listed without a source.
        remove_job_if_current(states.filled, job_id, flag);
        throw;
    }
    // A refusal comes back as a value and not through the handler above, so the job is taken off
    // the list here as well.
    if (!outcome) {
        remove_job_if_current(states.filled, job_id, flag);
        return outcome;
    }
    // A source without its record would serve nobody: when the record cannot be made or kept, the
    // source goes, and the job with it.
    const std::uint64_t handle = outcome->at("handle").get<std::uint64_t>();
    // Used for both ways of losing the record, an exception and a poisoned job lock. The flag goes
    // with the handle and the id, so only what belongs to this finish is removed.
    const auto drop_source_and_job = [&] {
        drop_unrecorded_source(registry, handle, flag);
        remove_job_if_current(states.filled, job_id, flag);
    };
    PreparedJobRegistry& jobs = *states.prepared.jobs;
    bool kept = false;
    try {
        if (editor) {
            auto it = outcome->find("resolvedSettings");
            // An editor's record takes the settings that came back from the mode resolution, so
            // record and source agree on the mode; otherwise the request's settings stay.
            record->settings = it != outcome->end() ? *it : json(nullptr);
        }
        // The record gets the very flag the source holds, so releasing the job later also expires
        // the source.
        record->cancel = flag;
        // The answer is made before the record is kept, so that a kept record is never answered as a
        // failure for want of memory.
        (*outcome)["jobId"] = job_id;
        // The job table's own clock, read before its lock: its sweep measures the record's age
        // against it.
        record->started = jobs.clock();
        // A poisoned lock yields an empty guard and no error text, which leaves `kept` false and
        // leads to the clean-up below.
        PoisonableMutex::Guard guard = jobs.mutex.lock_unless_poisoned();
        if (guard) {
            // A node that finds no memory leaves the table as it was: the lock is given back instead
            // of refusing every later prepared job.
            release_on_throw(guard, [&] { jobs.jobs.insert_or_assign(job_id, std::move(*record)); });
            kept = true;
        }
    } catch (...) {
        drop_source_and_job();
        throw;
    }
    if (!kept) {
        drop_source_and_job();
        return fail(kPoisonedLockText);
    }
    return outcome;
}

}  // namespace corv
