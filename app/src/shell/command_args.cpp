/*
 * Turns a command's argument object into typed values or a finished failure text. Each read first
 * goes through lookup, which settles raw-body calls, missing keys and nulls, and then hands the
 * found value to a typed reader, whose bare reason fail wraps with the key and command. The parsed
 * object stays const and shared, so reads may come in any order; the scan for repeated members is
 * the one result kept between reads.
 */
#include "shell/command_args.hpp"

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "shell/command_channel.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

std::shared_ptr<const json> parse_call(const CommandCall& call) {
    if (call.raw_body) return nullptr;
    auto v = read_json(call.body, kCommandArgsReadOptions);
    // A null JSON value, not a null pointer: lookup takes a null pointer for a bytes payload,
    // while here a required key must be reported missing and an optional one absent.
    if (!v) return std::make_shared<const json>();  // no keys
    return std::make_shared<const json>(std::move(*v));
}

}  // namespace

ArgReader::ArgReader(std::string_view command, const CommandCall& call)
    : command_(command), args_(parse_call(call)) {}

// args_ is declared before text_, so it is already set when text_ tests it; the parameter args has
// been moved from by then.
ArgReader::ArgReader(std::string_view command, std::shared_ptr<const json> args, std::string_view text)
    : command_(command), args_(std::move(args)), text_(args_ ? text : std::string_view{}) {}

const RepeatNode* ArgReader::repeated_members() const {
    if (!text_scanned_ && !text_.empty()) {
        repeats_ = scan_repeated_members(text_);
        // A scan may find nothing and leave repeats_ null, so this flag, not the pointer, prevents
        // a second scan.
        text_scanned_ = true;
    }
    return repeats_.get();
}

std::string ArgReader::fail(std::string_view key, std::string_view reason) const {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command_;
    out += "`: ";
    out += reason;
    return out;
}

// The pointer leads into args_, so it is valid only as long as something holds that object.
std::expected<const json*, std::string> ArgReader::lookup(std::string_view key, bool optional) const {
    if (!args_) {
        return std::unexpected(fail(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                             " but the IPC call used a bytes payload"));
    }
    const json* found = nullptr;
    if (args_->is_object()) {
        const auto it = args_->find(key);
        if (it != args_->end()) found = &*it;
    }
    if (found == nullptr) {
        if (optional) return nullptr;
        return std::unexpected(fail(key, "command " + command_ + " missing required key " + std::string(key)));
    }
    // For {"a":null}, an optional read of a gives nullptr, while a required one gets the null
    // itself and leaves it to the reader to accept or refuse.
    if (optional && found->is_null()) return nullptr;
    return found;
}

namespace {

template <class T, class F>
std::expected<T, std::string> required(const ArgReader& a, std::string_view key, F&& reader) {
    auto v = a.lookup(key, false);
    // The error from lookup is already wrapped; passing it through fail again would prefix it
    // twice.
    if (!v) return std::unexpected(std::move(v.error()));
    auto r = reader(**v, RepeatCursor{});
    if (!r) return std::unexpected(a.fail(key, r.error()));
    return std::move(*r);
}

template <class T, class F>
std::expected<std::optional<T>, std::string> optional(const ArgReader& a, std::string_view key, F&& reader) {
    auto v = a.lookup(key, true);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v == nullptr) return std::optional<T>{};
    auto r = reader(**v, RepeatCursor{});
    if (!r) return std::unexpected(a.fail(key, r.error()));
    return std::optional<T>(std::move(*r));
}

}  // namespace

std::expected<std::uint64_t, std::string> ArgReader::u64(std::string_view key) const {
    return required<std::uint64_t>(*this, key, read_u64);
}
std::expected<std::uint64_t, std::string> ArgReader::usize(std::string_view key) const {
    return required<std::uint64_t>(*this, key, read_usize);
}
std::expected<std::string, std::string> ArgReader::string(std::string_view key) const {
    return required<std::string>(*this, key, read_string);
}
std::expected<bool, std::string> ArgReader::boolean(std::string_view key) const {
    return required<bool>(*this, key, read_bool);
}
std::expected<std::optional<std::uint64_t>, std::string> ArgReader::optional_u64(std::string_view key) const {
    return optional<std::uint64_t>(*this, key, read_u64);
}
std::expected<std::optional<std::string>, std::string> ArgReader::optional_string(std::string_view key) const {
    return optional<std::string>(*this, key, read_string);
}
std::expected<std::optional<bool>, std::string> ArgReader::optional_boolean(std::string_view key) const {
    return optional<bool>(*this, key, read_bool);
}
std::expected<SharedJson, std::string> ArgReader::json_value(std::string_view key) const {
    return required<SharedJson>(*this, key, read_any_json);
}
std::expected<std::optional<SharedJson>, std::string> ArgReader::optional_json_value(std::string_view key) const {
    return optional<SharedJson>(*this, key, read_any_json);
}

}  // namespace corv
