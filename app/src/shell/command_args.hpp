#pragma once
// Reading a command's arguments key by key. Each read returns the value or the command's complete
// failure text: "invalid args `{key}` for command `{name}`: {reason}". A command reads its keys in
// its declared order and replies the first failure; reading never changes the message, so the same
// reader serves every key.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/json_reader.hpp"
#include "common/typed_reader.hpp"

namespace corv {

struct CommandCall;

// How argument bodies are read: pixel buffers sent as long arrays of byte values stay compact
// (one byte each instead of a JSON value each), which every typed reader accepts as the array.
inline constexpr JsonReadOptions kCommandArgsReadOptions = [] {
    JsonReadOptions options;
    options.compact_byte_arrays = true;
    return options;
}();

class ArgReader {
    // What a record reader F gives for a key.
    template <class F>
    using RecordValue =
        typename decltype(std::declval<F&>()(std::declval<const nlohmann::json&>(), RepeatCursor{}))::value_type;
    template <class F>
    using RecordResult = std::expected<RecordValue<F>, std::string>;
    template <class F>
    using OptionalRecordResult = std::expected<std::optional<RecordValue<F>>, std::string>;

public:
    // The call's body is parsed with the strict reader once. A raw-body call has no keys: every
    // read fails with the bytes-payload reason. A body that is not a JSON object (or not JSON at
    // all) has no keys either.
    ArgReader(std::string_view command, const CommandCall& call);
    // An argument object parsed elsewhere (nullptr: a raw-body call). `text`, when given, is the JSON
    // text `args` was read from and must outlive the reader: record_refusing_repeats looks into it.
    ArgReader(std::string_view command, std::shared_ptr<const nlohmann::json> args, std::string_view text = {});

    const std::string& command() const { return command_; }

    std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
    std::expected<std::uint64_t, std::string> usize(std::string_view key) const;
    std::expected<std::string, std::string> string(std::string_view key) const;
    std::expected<bool, std::string> boolean(std::string_view key) const;
    std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
    std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
    // Any value, null included; the key must be present.
    std::expected<SharedJson, std::string> json_value(std::string_view key) const;
    // Missing or null: absent.
    std::expected<std::optional<SharedJson>, std::string> optional_json_value(std::string_view key) const;

    // A key read by a record reader `(const nlohmann::json&, RepeatCursor) -> std::expected<T,
    // std::string>`, e.g. args.record("identity", read_prepared_identity).
    template <class F>
    auto record(std::string_view key, F&& reader) const -> RecordResult<F> {
        auto v = lookup(key, false);
        if (!v) return std::unexpected(std::move(v.error()));
        return read_record_value(key, **v, reader, false);
    }
    // As record, but a member the call's text repeats anywhere inside the key's value refuses it
    // ("duplicate field `k`"), where the parsed value would silently keep the last one. The text is
    // scanned only when one of these is called, and once per reader.
    template <class F>
    auto record_refusing_repeats(std::string_view key, F&& reader) const -> RecordResult<F> {
        auto v = lookup(key, false);
        if (!v) return std::unexpected(std::move(v.error()));
        return read_record_value(key, **v, reader, true);
    }
    // Missing or null: absent.
    template <class F>
    auto optional_record(std::string_view key, F&& reader) const -> OptionalRecordResult<F> {
        return read_optional_record(key, reader, false);
    }
    // As optional_record, with the repeat refusal of record_refusing_repeats for a present value
    // (an absent one scans nothing).
    template <class F>
    auto optional_record_refusing_repeats(std::string_view key, F&& reader) const -> OptionalRecordResult<F> {
        return read_optional_record(key, reader, true);
    }

    // The value under `key`: for optional kinds nullptr when missing or null. Fails with the
    // bytes-payload or missing-key reason, already wrapped. The value may hold compact byte arrays
    // (kCommandArgsReadOptions): read it through the typed readers, not nlohmann's is_array().
    std::expected<const nlohmann::json*, std::string> lookup(std::string_view key, bool optional) const;
    // "invalid args `{key}` for command `{name}`: {reason}"
    std::string fail(std::string_view key, std::string_view reason) const;

private:
    // The reader's record of `value`, the key's, its failure wrapped as the key's; refusing repeats,
    // the call's text is scanned for the members it repeats inside the value.
    template <class F>
    RecordResult<F> read_record_value(std::string_view key, const nlohmann::json& value, F& reader,
                                      bool refuse_repeats) const {
        auto r = reader(value, RepeatCursor(refuse_repeats ? repeated_members() : nullptr).member(key));
        if (!r) return std::unexpected(fail(key, r.error()));
        return std::move(*r);
    }
    template <class F>
    OptionalRecordResult<F> read_optional_record(std::string_view key, F& reader, bool refuse_repeats) const {
        auto v = lookup(key, true);
        if (!v) return std::unexpected(std::move(v.error()));
        if (*v == nullptr) return std::optional<RecordValue<F>>{};
        auto r = read_record_value(key, **v, reader, refuse_repeats);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::optional<RecordValue<F>>(std::move(*r));
    }

    // The repeats the call's text holds, scanned at the first refusing read: a command with several
    // such keys (an edit's identities and changes) passes over its text once.
    const RepeatNode* repeated_members() const;

    std::string command_;
    std::shared_ptr<const nlohmann::json> args_;  // nullptr: raw body
    std::string_view text_;                       // the text args_ was read from, when known
    mutable bool text_scanned_ = false;
    mutable std::shared_ptr<const RepeatNode> repeats_;  // nullptr: none, or not scanned yet
};

}  // namespace corv
