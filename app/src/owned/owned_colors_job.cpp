#include "owned/owned_colors_job.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/poisonable_mutex.hpp"
#include "common/number_text.hpp"
#include "common/shared_arg_records.hpp"
#include "common/upload_registry.hpp"
#include "project/owned_applies.hpp"

namespace corv {
namespace {

using nlohmann::json;
namespace cr = colors_request;

const RecordDecl<cr::Begin, 3> kColorsBeginDecl{"Request::Begin",
                                                {field<&cr::Begin::session, read_u64>("session"),
                                                 field<&cr::Begin::revision, read_u64>("revision"),
                                                 field<&cr::Begin::params, read_owned_color_params>("params")},
                                                3,
                                                RecordForm::StructVariant};

// The length of the JSON library's compact text of a value (its dump()), without the text: the
// preview holds every stone of the project. Numbers and texts of plain ASCII are counted here, with
// the library's own float writer; a value holding anything else (a byte array, a text with bytes
// from 0x80 up, which the library checks as UTF-8) is measured by the library's writer itself.
struct CountedText final : nlohmann::detail::output_adapter_protocol<char> {
    std::size_t length = 0;
    void write_character(char) override { ++length; }
    void write_characters(const char*, std::size_t n) override { length += n; }
};

std::size_t written_length(const json& value) {
    auto counted = std::make_shared<CountedText>();
    nlohmann::detail::serializer<json> writer(counted, ' ', nlohmann::detail::error_handler_t::strict);
    writer.dump(value, false, false, 0);
    return counted->length;
}

// What the library's writer adds to a byte of a text beyond the byte itself: 1 for a two-character
// escape, 5 for \u00xx, kNotAscii for a byte from 0x80 up.
constexpr std::uint8_t kNotAscii = 0xff;
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
    std::array<std::uint8_t, 256> extra{};
    for (int c = 0; c < 0x20; ++c) extra[c] = 5;
    for (const char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) extra[static_cast<unsigned char>(c)] = 1;
    for (int c = 0x80; c < 0x100; ++c) extra[c] = kNotAscii;
    return extra;
}();

// A text's length with its quotes and escapes; false for a byte from 0x80 up.
bool add_ascii_text_length(const std::string& text, std::size_t& n) {
    n += 2 + text.size();
    for (const char ch : text) {
        const std::uint8_t extra = kEscapeExtra[static_cast<unsigned char>(ch)];
        if (extra == 0) continue;
        if (extra == kNotAscii) return false;
        n += extra;
    }
    return true;
}

// The longest text the library's float writer gives a double: a sign, seventeen digits, a point
// and a three-digit exponent with its sign, or the same digits behind "0.000".
constexpr std::size_t kLongestFloatText = 24;

// With `bound`, each float counts kLongestFloatText instead of its text, so the count is at least
// the length.
template <bool bound>
bool add_counted_length(const json& v, std::size_t& n) {
    switch (v.type()) {
    case json::value_t::null: n += 4; return true;
    case json::value_t::boolean: n += v.get<bool>() ? 4 : 5; return true;
    case json::value_t::number_unsigned: n += decimal_digits(v.get<std::uint64_t>()); return true;
    case json::value_t::number_integer: {
        const std::int64_t i = v.get<std::int64_t>();
        n += i < 0 ? 1 + decimal_digits(0 - static_cast<std::uint64_t>(i)) : decimal_digits(static_cast<std::uint64_t>(i));
        return true;
    }
    case json::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) {
            n += 4;  // null
            return true;
        }
        if constexpr (bound) {
            n += kLongestFloatText;
            return true;
        }
        std::array<char, 64> text;
        n += static_cast<std::size_t>(nlohmann::detail::to_chars(text.data(), text.data() + text.size(), d) - text.data());
        return true;
    }
    case json::value_t::string: return add_ascii_text_length(v.get_ref<const std::string&>(), n);
    case json::value_t::array: {
        const auto& items = v.get_ref<const json::array_t&>();
        n += 2 + (items.empty() ? 0 : items.size() - 1);
        for (const json& item : items) {
            if (!add_counted_length<bound>(item, n)) return false;
        }
        return true;
    }
    case json::value_t::object: {
        const auto& members = v.get_ref<const json::object_t&>();
        n += 2 + (members.empty() ? 0 : members.size() - 1);
        for (const auto& [key, member] : members) {
            if (!add_ascii_text_length(key, n)) return false;
            n += 1;
            if (!add_counted_length<bound>(member, n)) return false;
        }
        return true;
    }
    case json::value_t::discarded: n += 11; return true;  // <discarded>
    case json::value_t::binary: return false;
    }
    return false;
}

std::size_t json_text_length(const json& value) {
    std::size_t n = 0;
    if (add_counted_length<false>(value, n)) return n;
    return written_length(value);
}


// Clears the preparation flag on every path out of a begin body.
struct PreparationTurn {
    std::atomic<bool>& flag;
    ~PreparationTurn() { flag.store(false, std::memory_order_release); }
};

// The registration step of begin, under all three locks: resident rule, identity, upload bound,
// then the entry and the plan.
std::expected<OwnedBeginStep<ColorJob>, std::string> register_color_job(ColorJobRegistry& registry,
                                                                        std::string_view owner,
                                                                        OwnedColorsBegin begun) {
    const std::uint64_t session = begun.context.session;
    const std::uint64_t revision = begun.context.revision;
    if (auto resident = check_owned_resident<ColorKind>(registry, owner, session); !resident) {
        return std::unexpected(std::move(resident.error()));
    }
    auto id = next_owned_identity(registry.counter, ColorKind::identity, ColorKind::texts.exhausted);
    if (!id) return std::unexpected(std::move(id.error()));
    if (begun.expected > kOwnedColorsUploadLimit) return fail("Native color upload limit");
    json reply = {
        {"schema", 1},
        {"algorithm", kOwnedColorsAlgorithm},
        {"config", begun.config},
        {"width", begun.width},
        {"height", begun.height},
        {"expected", begun.expected},
        {"job", *id},
        {"session", session},
        {"revision", revision},
    };
    auto job = std::make_shared<ColorJob>();
    begin_declared_upload(*job, owner, session, revision, begun.expected);
    job->begun = std::move(begun);
    return OwnedBeginStep<ColorJob>{*id, std::move(job), std::move(reply)};
}

}  // namespace

bool owned_colors_preview_fits(const json& value, std::size_t limit) {
    // Most previews are shown to fit by the bound alone, which writes no number; the length is
    // counted only when the bound passes the limit.
    std::size_t n = 0;
    if (add_counted_length<true>(value, n) && n <= limit) return true;
    return json_text_length(value) <= limit;
}

std::expected<OwnedColorsRequest, std::string> read_owned_colors_request(const json& v, RepeatCursor at) {
    return read_chunked_job_request<colors_request::Begin>(v, at, [](const json& value, RepeatCursor cursor) {
        return kColorsBeginDecl.read_variant(value, "operation", cursor);
    });
}

std::expected<JobEntry<ColorJob>*, std::string> find_color_job(ColorJobRegistry& registry, std::string_view owner,
                                                               std::uint64_t job, MonotonicInstant now) {
    return find_live_owned_job<ColorKind>(registry, owner, job, now);
}

std::expected<void, std::string> append_color_job_chunk(ColorJobRegistry& registry, std::string_view owner,
                                                        std::uint64_t job, std::uint64_t offset,
                                                        std::string_view chunk, MonotonicInstant now) {
    auto entry = find_color_job(registry, owner, job, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    ColorJob& state = *(*entry)->state;
    return append_declared_upload_chunk(state, state.result != nullptr, offset, chunk,
                                        "Native reviewed color upload offset/state mismatch",
                                        "Native reviewed color upload exceeds bounded frame");
}

std::expected<ColorUpload, std::string> take_color_upload(ColorJobRegistry& registry, std::string_view owner,
                                                          std::uint64_t job, MonotonicInstant now) {
    auto entry = find_color_job(registry, owner, job, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    ColorJob& state = *(*entry)->state;
    if (!declared_upload_ready(state, state.result != nullptr)) {
        return fail("Native reviewed color upload/metrics incomplete or work already active");
    }
    if (!state.begun) return fail("Native reviewed color work already consumed");
    ColorUpload upload{std::move(*state.begun), std::move(state.upload), (*entry)->cancel, state.session,
                       state.revision};
    state.begun.reset();
    state.upload = {};
    state.busy = true;
    return upload;
}

std::expected<json, std::string> store_color_result(ColorJobRegistry& registry, std::string_view owner,
                                                    std::uint64_t job, OwnedColorsResult result,
                                                    MonotonicInstant now) {
    auto entry = find_color_job(registry, owner, job, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    ColorJob& state = *(*entry)->state;
    const bool same = state.busy && !state.result && result.context.owner == state.owner &&
                      result.context.session == state.session && result.context.revision == state.revision &&
                      result.cancel == (*entry)->cancel;
    if (!same) return fail("Native reviewed color result identity mismatch");
    // Apply needs the context, the tree, the document and the flag; the preview goes to the page.
    json reply = std::move(result.preview);
    result.preview = nullptr;
    reply["job"] = job;
    reply["session"] = state.session;
    reply["revision"] = state.revision;
    // The size the page will receive; a value that cannot be written is refused by the bound too.
    bool fits = false;
    try {
        fits = owned_colors_preview_fits(reply, kOwnedColorsPreviewLimit);
    } catch (const json::exception&) {
    }
    if (!fits) return fail("Native reviewed color preview exceeds16MB");
    state.result = std::make_shared<OwnedColorsResult>(std::move(result));
    state.busy = false;
    return reply;
}

std::expected<std::shared_ptr<OwnedColorsResult>, std::string> take_color_result(ColorJobRegistry& registry,
                                                                                 std::string_view owner,
                                                                                 std::uint64_t job,
                                                                                 MonotonicInstant now) {
    auto entry = find_color_job(registry, owner, job, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    ColorJob& state = *(*entry)->state;
    if (state.busy) return fail("Native reviewed color work already active");
    if (!state.result) return fail("Native reviewed color result unavailable");
    state.busy = true;
    return std::move(state.result);
}

void with_color_jobs_locked(ColorJobRegistry& registry, FilledJobs& jobs, std::string_view owner, std::uint64_t job) {
    take_out_owned_job<ColorKind>(registry, jobs, owner, job);
}

bool color_job_session_unchanged(DocumentSessions& sessions, const OwnedColorsResult& result) {
    if (!result.context.document) return false;
    auto found = find_document_session(sessions, result.context.owner, result.context.session, result.context.revision);
    return found && (*found)->document.get() == result.context.document.get();
}

std::expected<json, std::string> begin_owned_colors(const OwnedColorsStates& states, std::string_view owner,
                                                    std::uint64_t session, std::uint64_t revision,
                                                    const OwnedColorParams& params,
                                                    const OwnedColorsServices& services) {
    bool idle = false;
    if (!states.preparing.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
        return fail(kColorPreparationActive);
    }
    const PreparationTurn turn{states.preparing};
    if (services.hooks.in_begin) services.hooks.in_begin();
    auto context = read_document_sessions(states.sessions, [&](DocumentSessions& data) {
        // The job only reads the project it recolours.
        return capture_activation_view(data, owner, session, revision);
    });
    if (!context) return std::unexpected(std::move(context.error()));
    auto prepared = prepare_owned_colors(std::move(*context), params);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return begin_owned_job<ColorKind>(
        states.sessions, states.jobs, states.registry, owner, session, revision, services.clock(),
        [&](DocumentSessions&) -> std::expected<OwnedColorsBegin, std::string> { return std::move(*prepared); },
        [&](ColorJobRegistry& registry, OwnedColorsBegin begun, const CancelFlag&) {
            return register_color_job(registry, owner, std::move(begun));
        });
}

std::expected<void, std::string> append_owned_colors_chunk(const OwnedColorsStates& states, std::string_view owner,
                                                           std::uint64_t job, std::uint64_t offset,
                                                           std::string_view chunk, MonotonicInstant now) {
    auto appended = [&]() -> std::expected<void, std::string> {
        auto project = recheck_owned_project<ColorKind>(states.registry, states.sessions, owner, job, now);
        if (!project) return std::unexpected(std::move(project.error()));
        auto guard = states.registry.mutex.lock();
        if (!guard) return fail(kGenerationLockUnavailable);
        return append_color_job_chunk(states.registry, owner, job, offset, chunk, now);
    }();
    if (!appended) with_color_jobs_locked(states.registry, states.jobs, owner, job);
    return appended;
}

std::expected<json, std::string> generate_owned_colors(const OwnedColorsStates& states, std::string_view owner,
                                                       std::uint64_t job, const OwnedColorsServices& services,
                                                       OwnedColorsLeftovers* leftovers) {
    auto generated = outcome_of<ColorKind>([&]() -> std::expected<json, std::string> {
        auto project =
            recheck_owned_project<ColorKind>(states.registry, states.sessions, owner, job, services.clock());
        if (!project) return std::unexpected(std::move(project.error()));
        auto upload = [&]() -> std::expected<ColorUpload, std::string> {
            auto guard = states.registry.mutex.lock();
            if (!guard) return fail(kGenerationLockUnavailable);
            return take_color_upload(states.registry, owner, job, services.clock());
        }();
        if (!upload) return std::unexpected(std::move(upload.error()));
        auto result = generate_owned_colors_g169(std::move(upload->begun), std::move(upload->pixels), upload->cancel,
                                                 leftovers != nullptr ? &leftovers->values : nullptr);
        if (!result) return std::unexpected(std::move(result.error()));
        if (auto found = recheck_owned_session(states.sessions, owner, upload->session, upload->revision); !found) {
            return std::unexpected(std::move(found.error()));
        }
        auto guard = states.registry.mutex.lock();
        if (!guard) return fail(kGenerationLockUnavailable);
        // The reply may fail (no memory for it) and the job changes only after it: the lock is
        // given back by hand then, so that the job can still be taken out.
        return release_on_throw(*guard, [&] {
            return store_color_result(states.registry, owner, job, std::move(*result), services.clock());
        });
    });
    if (!generated) with_color_jobs_locked(states.registry, states.jobs, owner, job);
    return generated;
}

std::expected<JsonText, std::string> apply_owned_colors(const OwnedColorsStates& states, std::string_view owner,
                                                        std::uint64_t job, const OwnedColorsServices& services,
                                                        OwnedColorsLeftovers* leftovers,
                                                        const std::optional<std::string>& label) {
    auto applied = outcome_of<ColorKind>(label, [&](std::string name) -> std::expected<JsonText, std::string> {
        auto project =
            recheck_owned_project<ColorKind>(states.registry, states.sessions, owner, job, services.clock());
        if (!project) return std::unexpected(std::move(project.error()));
        auto result = [&]() -> std::expected<std::shared_ptr<OwnedColorsResult>, std::string> {
            auto guard = states.registry.mutex.lock();
            if (!guard) return fail(kGenerationLockUnavailable);
            return take_color_result(states.registry, owner, job, services.clock());
        }();
        if (!result) return std::unexpected(std::move(result.error()));
        const OwnedColorsResult& held = **result;
        const auto unchanged = read_document_sessions(
            states.sessions, [&](DocumentSessions& data) -> std::expected<bool, std::string> {
                return color_job_session_unchanged(data, held);
            });
        const bool session_unchanged = unchanged && *unchanged;
        auto record = revalidate_color_result(held, session_unchanged);
        if (!record) return std::unexpected(std::move(record.error()));
        // The apply is the recoloured document's last use: the job hands it over (and the record
        // of generate's check, which holds it too), so that the history entry takes its changed
        // members.
        (*result)->document.reset();
        (*result)->checked.reset();
        record->document_is_own = true;
        // The project captured at begin is a view of the session's document, which the commit
        // would otherwise copy; the record's is let go with the record.
        (*result)->context.document.reset();
        // The transaction is built into values of its own from reads of the session, which it never
        // changes: a build that fails by an exception (no memory for it) gives the lock back unpoisoned.
        auto transaction = read_document_sessions(states.sessions, [&](DocumentSessions& data) {
            return apply_owned_colors_result_g169(data, std::move(*record));
        });
        if (!transaction) return std::unexpected(std::move(transaction.error()));
        transaction->entry.label = std::move(name);
        // Room for the leftover before the commit: nothing after a commit may fail, or the page
        // would be told of a failure although the project changed.
        if (leftovers != nullptr) leftovers->values.reserve(leftovers->values.size() + 1);
        if (services.hooks.before_commit) services.hooks.before_commit();
        // The transaction carries the revision bound at begin: an edit committed since is kept and
        // this commit refused.
        auto snapshot = commit_and_snapshot(states.sessions, std::move(*transaction), held.cancel);
        // The result holds the document captured at begin, whose last holder it now is.
        if (leftovers != nullptr) leftovers->values.push_back(std::move(*result));
        return snapshot;
    });
    // Every apply ends the job, committed or not.
    with_color_jobs_locked(states.registry, states.jobs, owner, job);
    return applied;
}

void cancel_owned_colors(const OwnedColorsStates& states, std::string_view owner, std::uint64_t job) {
    with_color_jobs_locked(states.registry, states.jobs, owner, job);
}

}  // namespace corv
