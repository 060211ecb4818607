/*
 * Lets the page open a repair session, fill it by chunks, and then prepare and run a repair on it.
 * Apart from begin and the statistics, a command names its session by a handle together with an
 * identity, and both go to the repair functions for the lookup. Uploads and release are answered
 * within the call, while prepare and run first find the session through find_task_session and then
 * work on it in a job. The SmartRepair registry is the state they share.
 */
#include "commands/smart_repair_commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "common/json.hpp"

#include "common/shared_arg_records.hpp"
#include "jobs/prepared_identity.hpp"
#include "repair/smart_repair_sessions.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/header_values.hpp"
#include "shell/managed_states.hpp"

namespace corv {
namespace {

// raw_body marks a command whose payload arrives as bytes. Only the binary upload sets it; prepare
// and run set the async mode instead.
constexpr CommandSpec repair_command(std::string_view name, CommandMode mode = CommandMode::sync, bool raw_body = false) {
    return {.name = name, .mode = mode, .owner = Subsystem::repair, .raw_body = raw_body};
}

struct RepairBeginArgs {
    SmartRepairBegin request;
};

void repair_begin_body(CommandContext& context, const RepairBeginArgs& args) {
    auto states = fetch_states<SmartRepair>(context);
    if (!states) return;
    answer(context.reply, begin_smart_repair_session(*std::get<0>(*states), args.request, context.now()));
}

// Serves both release and prepare, which need nothing beyond the session they act on.
struct RepairSessionArgs {
    std::uint64_t handle = 0;
    RepairIdentity identity;
};

void repair_release_body(CommandContext& context, const RepairSessionArgs& args) {
    auto states = fetch_states<SmartRepair>(context);
    if (!states) return;
    answer(context.reply, release_smart_repair_session(*std::get<0>(*states), args.handle, args.identity));
}

// The current time is passed in along with the registry, so the figures are worked out for the
// moment of the request.
void repair_stats_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<SmartRepair>(context);
    if (!states) return;
    answer(context.reply, smart_repair_stats(*std::get<0>(*states), context.now()));
}

// The text form of an upload step. The binary command carries the same handle, identity, channel
// and offset in request headers instead.
struct RepairChunkArgs {
    std::uint64_t handle = 0;
    RepairIdentity identity;
    std::string channel;
    std::uint64_t offset = 0;
    std::string chunk;
};

void repair_chunk_body(CommandContext& context, const RepairChunkArgs& args) {
    auto states = fetch_states<SmartRepair>(context);
    if (!states) return;
    answer(context.reply, append_smart_repair_chunk(*std::get<0>(*states), args.handle, args.identity, args.channel,
                                                    args.offset, args.chunk, context.now()));
}

// Reduces the header faults to two messages: one for a missing header, one for whatever else makes
// it unusable. The returned view owns no text, so it must not outlive the headers it was read
// from.
std::expected<std::string_view, std::string> repair_header_text(const CommandHeaders& headers, std::string_view name) {
    auto text = header_text(headers, name);
    if (text) return *text;
    if (text.error() == HeaderFault::missing) return std::unexpected("Missing raw repair header");
    return std::unexpected("Invalid raw repair header");
}

// Keeps two kinds of failure apart. A missing x-qms-repair-offset gives "Missing raw repair
// header", while one that is present but does not parse as an unsigned number gives the caller's
// own text, here "Invalid raw repair offset".
std::expected<std::uint64_t, std::string> repair_header_number(const CommandHeaders& headers, std::string_view name,
                                                            std::string_view not_a_number) {
    auto text = repair_header_text(headers, name);
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = parse_header_unsigned(*text);
    if (!value) return std::unexpected(std::string(not_a_number));
    return *value;
}

// Takes no JSON arguments, because the request body is the chunk itself; whatever describes the
// chunk comes from four headers. They are checked one after another and the first fault ends the
// command, so nothing is appended unless they all parse.
void repair_binary_body(CommandContext& context, const NoArgs&) {
    auto states = fetch_states<SmartRepair>(context);
    if (!states) return;
    auto handle = repair_header_number(context.headers, "x-qms-repair-handle", "Invalid raw repair handle");
    if (!handle) return context.reply.fail(std::move(handle.error()));
    auto offset = repair_header_number(context.headers, "x-qms-repair-offset", "Invalid raw repair offset");
    if (!offset) return context.reply.fail(std::move(offset.error()));
    auto channel = repair_header_text(context.headers, "x-qms-repair-channel");
    if (!channel) return context.reply.fail(std::move(channel.error()));
    auto identity_text = repair_header_text(context.headers, "x-qms-repair-identity");
    if (!identity_text) return context.reply.fail(std::move(identity_text.error()));
    // The length is tested before parsing, so an oversized identity is refused without the cost of
    // reading it. A text of exactly the limit still passes.
    if (identity_text->size() > kMaxRawRepairIdentityHeader) return context.reply.fail("Raw repair identity exceeds limit");
    auto identity = parse_repair_identity_text(*identity_text);
    if (!identity) return context.reply.fail("Invalid raw repair identity");
    // Checked after the headers, so a request with a bad header and the wrong kind of body is told
    // about the header.
    if (!context.raw_body) return context.reply.fail("Raw repair requires a binary body");
    // The span views the body's bytes in place without a copy, so it is valid only while the
    // context holds the body. An empty body becomes a span of length 0 and is passed on like any
    // other.
    const auto* data = reinterpret_cast<const std::uint8_t*>(context.body.data());
    answer(context.reply, append_raw_repair_chunk(*std::get<0>(*states), *handle, *identity, *channel, *offset,
                                                  std::span<const std::uint8_t>(data, context.body.size()),
                                                  context.now()));
}

// The body prepare and run share: the session is found under the registry lock, which is released
// before the task runs on the blocking pool. Null after answering the lookup's failure.
std::shared_ptr<SmartRepairSession> find_task_session(CommandContext& context, std::uint64_t handle,
                                                      const RepairIdentity& identity) {
    auto states = fetch_states<SmartRepair>(context);
    if (!states) return nullptr;
    SmartRepair& registry = *std::get<0>(*states);
    // This is the one place here that takes the registry lock itself; the other bodies hand the
    // registry to the repair functions. The guard is a local, so each return below releases it.
    auto lock = registry.mutex.lock();
    if (!lock) {
        context.reply.fail(std::move(lock.error()));
        return nullptr;
    }
    auto found = find_smart_repair_session(registry, handle, identity, context.now());
    if (!found) {
        context.reply.fail(std::move(found.error()));
        return nullptr;
    }
    // The caller gets shared ownership of the session, so it stays alive for the job even if the
    // registry lets go of it in the meantime.
    return std::move(*found);
}

// A null session means the failure has been answered already, so a second reply must not be sent.
// The job receives a clock and not a fixed time, because it may start late and run long.
void repair_prepare_body(CommandContext& context, const RepairSessionArgs& args) {
    auto session = find_task_session(context, args.handle, args.identity);
    if (!session) return;
    run_job(context, "Smart Repair task ended abnormally",
            [session = std::move(session), identity = args.identity, clock = context.clock_or_steady()] {
                return run_smart_repair_prepare(*session, identity, clock);
            });
}

// Adds the calculation's inputs to the handle and identity. Settings are a plain field, while the
// proposal and the identity proof may be left out.
struct RepairRunArgs {
    std::uint64_t handle = 0;
    RepairIdentity identity;
    std::string operation;
    SharedJson settings;
    std::optional<SharedJson> proposal;
    std::optional<IdentityProof> identities;
};

// Takes its arguments by rvalue so that the JSON values and the proof can be moved into the
// request. The session is looked up first, while handle and identity are still whole.
void repair_run_body(CommandContext& context, RepairRunArgs&& args) {
    auto session = find_task_session(context, args.handle, args.identity);
    if (!session) return;
    // A missing proposal becomes a null pointer here, so the calculation has a single form of
    // absence to test for. The identity is not part of this request; it is copied into the lambda
    // on its own.
    SmartRepairRunRequest request{std::move(args.operation), std::move(args.settings),
                                  args.proposal ? std::move(*args.proposal) : nullptr, std::move(args.identities)};
    run_job(context, "Smart Repair task ended abnormally",
            [session = std::move(session), identity = args.identity, clock = context.clock_or_steady(),
             request = std::move(request)] {
                return run_smart_repair_calculation(*session, identity, clock, request);
            });
}

}  // namespace

std::expected<void, std::string> register_smart_repair_commands(CommandTable& table) {
    // With auto and braces this is an initializer_list, so its entries must have the same type.
    // Its elements live until the function ends, which covers both rows that use it: prepare and
    // release.
    const auto session_fields = {arg<&RepairSessionArgs::handle>("handle"),
                                 arg_record_unrepeated<&RepairSessionArgs::identity, read_repair_identity>("identity")};
    return add_rows(
        table,
        {
            declare_command<RepairBeginArgs>(repair_command("native_smart_repair_begin"),
                                       {arg_record_unrepeated<&RepairBeginArgs::request, read_smart_repair_begin>("request")}, repair_begin_body),
            declare_command<RepairChunkArgs>(repair_command("native_smart_repair_chunk"),
                                       {arg<&RepairChunkArgs::handle>("handle"),
                                        arg_record_unrepeated<&RepairChunkArgs::identity, read_repair_identity>("identity"),
                                        arg<&RepairChunkArgs::channel>("channel"), arg<&RepairChunkArgs::offset>("offset"),
                                        arg<&RepairChunkArgs::chunk>("chunk")},
                                       repair_chunk_body),
            declare_command<NoArgs>(repair_command("native_smart_repair_binary", CommandMode::sync, true), {}, repair_binary_body),
            declare_command<RepairSessionArgs>(repair_command("native_smart_repair_prepare", CommandMode::async), session_fields,
                                         repair_prepare_body),
            declare_command<RepairRunArgs>(repair_command("native_smart_repair_run", CommandMode::async),
                                           {arg<&RepairRunArgs::handle>("handle"),
                                            arg_record_unrepeated<&RepairRunArgs::identity, read_repair_identity>("identity"),
                                            arg<&RepairRunArgs::operation>("operation"), arg<&RepairRunArgs::settings>("settings"),
                                            arg<&RepairRunArgs::proposal>("proposal"),
                                            arg_record<&RepairRunArgs::identities, read_identity_proof>("identities")},
                                           repair_run_body),
            declare_command<RepairSessionArgs>(repair_command("native_smart_repair_release"), session_fields, repair_release_body),
            declare_command<NoArgs>(repair_command("native_smart_repair_stats"), {}, repair_stats_body),
        });
}

// Works from the state registry, without a command context, so there is no reply to give. If no
// SmartRepair state is registered it does nothing. Unlike the release command it asks for no
// handle or identity.
void drop_page_smart_repair_sessions(const StateRegistry& states) {
    if (auto registry = states.get<SmartRepair>()) drop_all_smart_repair_sessions(*registry);
}

}  // namespace corv
