#pragma once
// A command declares its arguments once: a struct of the values its body needs and one field per
// argument key (key, reader), read in the declared order. The row's keys come from the same list,
// so the table always says what the body reads, and the body receives the filled struct:
//
//     struct CloseArgs { std::uint64_t session = 0; std::uint64_t expected_revision = 0; };
//     void close_body(CommandContext&, const CloseArgs&);
//     table.add(declare_command<CloseArgs>(
//         {.name = "native_project_close_g139", .mode = CommandMode::async, .owner = Subsystem::project},
//         {arg<&CloseArgs::session>("session"), arg<&CloseArgs::expected_revision>("expectedRevision")},
//         close_body));
//
// The first argument that fails to read answers "invalid args `{key}` for command `{name}`: {reason}"
// and the body is not called.

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/typed_reader.hpp"
#include "shell/command_args.hpp"
#include "shell/command_table.hpp"

namespace corv {

template <class Args>
struct ArgField {
    std::string_view key;
    std::expected<void, std::string> (*read)(const ArgReader&, std::string_view key, Args&) = nullptr;
};

namespace command_detail {

// The record and field types of a pointer to member, as the record readers name them.
using detail::member_of;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The argument reader's own method for each plain member type.
template <class M>
std::expected<M, std::string> read_plain(const ArgReader& args, std::string_view key) {
    if constexpr (std::is_same_v<M, std::uint64_t>) return args.u64(key);
    else if constexpr (std::is_same_v<M, std::string>) return args.string(key);
    else if constexpr (std::is_same_v<M, bool>) return args.boolean(key);
    else if constexpr (std::is_same_v<M, SharedJson>) return args.json_value(key);
    else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) return args.optional_u64(key);
    else if constexpr (std::is_same_v<M, std::optional<std::string>>) return args.optional_string(key);
    else if constexpr (std::is_same_v<M, std::optional<bool>>) return args.optional_boolean(key);
    else if constexpr (std::is_same_v<M, std::optional<SharedJson>>) return args.optional_json_value(key);
    else static_assert(sizeof(M) == 0, "no plain argument reader for this member type; name a record reader");
}

template <auto Member, class Value>
std::expected<void, std::string> assign(std::expected<Value, std::string> value,
                                        typename member_of<decltype(Member)>::object& out) {
    if (!value) return std::unexpected(std::move(value.error()));
    out.*Member = std::move(*value);
    return {};
}

}  // namespace command_detail

// A key read by the argument reader's method for the member's type (u64, string, bool, any JSON
// value, and their optional forms, where missing or null is absent).
template <auto Member>
ArgField<typename command_detail::member_of<decltype(Member)>::object> arg(std::string_view key) {
    using Args = typename command_detail::member_of<decltype(Member)>::object;
    using M = typename command_detail::member_of<decltype(Member)>::type;
    return {key, [](const ArgReader& args, std::string_view k, Args& out) {
                return command_detail::assign<Member>(command_detail::read_plain<M>(args, k), out);
            }};
}

// A key read by an ArgReader method chosen by the declaration (e.g. &ArgReader::usize).
template <auto Member, auto Method>
ArgField<typename command_detail::member_of<decltype(Member)>::object> arg_by(std::string_view key) {
    using Args = typename command_detail::member_of<decltype(Member)>::object;
    return {key, [](const ArgReader& args, std::string_view k, Args& out) {
                return command_detail::assign<Member>((args.*Method)(k), out);
            }};
}

// A key read by a record reader `(const nlohmann::json&, RepeatCursor) -> std::expected<T, std::string>`;
// an optional member makes the key optional (missing or null is absent).
template <auto Member, auto Reader>
ArgField<typename command_detail::member_of<decltype(Member)>::object> arg_record(std::string_view key) {
    using Args = typename command_detail::member_of<decltype(Member)>::object;
    using M = typename command_detail::member_of<decltype(Member)>::type;
    return {key, [](const ArgReader& args, std::string_view k, Args& out) {
                if constexpr (command_detail::is_optional<M>::value) {
                    return command_detail::assign<Member>(args.optional_record(k, Reader), out);
                } else {
                    return command_detail::assign<Member>(args.record(k, Reader), out);
                }
            }};
}

// A record key whose value must not repeat a member anywhere in the call's text (a request record
// whose members the page must send once each); an optional member makes the key optional, as for
// arg_record.
template <auto Member, auto Reader>
ArgField<typename command_detail::member_of<decltype(Member)>::object> arg_record_unrepeated(std::string_view key) {
    using Args = typename command_detail::member_of<decltype(Member)>::object;
    using M = typename command_detail::member_of<decltype(Member)>::type;
    return {key, [](const ArgReader& args, std::string_view k, Args& out) {
                if constexpr (command_detail::is_optional<M>::value) {
                    return command_detail::assign<Member>(args.optional_record_refusing_repeats(k, Reader), out);
                } else {
                    return command_detail::assign<Member>(args.record_refusing_repeats(k, Reader), out);
                }
            }};
}

// A key read by a function of the command's own `(const ArgReader&, std::string_view key, Args&)`,
// for a value read in place (a long chunk text kept inside the payload).
template <class Args>
ArgField<Args> arg_custom(std::string_view key,
                          std::expected<void, std::string> (*read)(const ArgReader&, std::string_view, Args&)) {
    return {key, read};
}

// Name, mode and owner of a command; a raw-body command declares no argument keys. `offload` moves
// a synchronous body whose work can take more than a few milliseconds off the dispatching thread.
struct CommandSpec {
    std::string_view name;
    CommandMode mode = CommandMode::sync;
    Subsystem owner = Subsystem::shell;
    bool raw_body = false;
    bool offload = false;
};

// The arguments of a command that reads none (a raw body, or no payload at all).
struct NoArgs {};

template <class Args>
std::expected<Args, std::string> read_declared_args(const CommandContext& context,
                                                    const std::vector<ArgField<Args>>& fields) {
    Args out{};
    if (fields.empty()) return out;
    ArgReader args(context.name, context.payload, context.raw_body ? std::string_view{} : context.body);
    for (const ArgField<Args>& field : fields) {
        if (auto read = field.read(args, field.key, out); !read) return std::unexpected(std::move(read.error()));
    }
    return out;
}

// `body(CommandContext&, Args)` takes the filled struct by const reference, or by value / rvalue
// reference to keep large values (pixels) without a copy.
template <class Args, class Body>
CommandRow declare_command(const CommandSpec& spec, std::initializer_list<ArgField<Args>> fields, Body body) {
    CommandRow row;
    row.name = std::string(spec.name);
    row.mode = spec.mode;
    row.owner = spec.owner;
    row.raw_body = spec.raw_body;
    row.offload = spec.offload;
    std::vector<ArgField<Args>> declared(fields);
    for (const ArgField<Args>& field : declared) row.keys.emplace_back(field.key);
    row.body = [declared = std::move(declared), body](CommandContext& context) {
        auto args = read_declared_args(context, declared);
        if (!args) return context.reply.fail(std::move(args.error()));
        body(context, std::move(*args));
    };
    return row;
}

// Adds every row in order; the first refusal of the table stops and is returned.
std::expected<void, std::string> add_rows(CommandTable& table, std::vector<CommandRow> rows);

}  // namespace corv
