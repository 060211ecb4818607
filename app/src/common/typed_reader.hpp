#pragma once
// The one typed reader behind every record the program reads from JSON: scalar kinds, records in
// object or array form, records tagged by a member ("operation", "action", ...), named value sets,
// and the exact reasons a failed read gives. A record is declared once as a table of fields and read
// by the generic walker; this module knows nothing of commands (the command-level wrapping lives in
// shell/command_args).
//
// Objects are read member by member in ascending byte order of the member names (the order of the
// JSON value), so when several members are wrong the first in that order decides the reason. A value
// parsed by the program's reader keeps the last of a repeated member; readers that work from the JSON
// text itself (read_record_text) can also see repeats and refuse them with "duplicate field `k`".
//
// Every reader takes a compact byte array (see JsonReadOptions) for the array of integers it stands
// for: the same values are accepted and the same reasons given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// A JSON value captured by a record (framing, settings, points, ...). Records are immutable once
// read, so the value is shared rather than copied again. make_shared_json expands compact byte
// arrays, so a captured value is always plain JSON.
using SharedJson = std::shared_ptr<const nlohmann::json>;
SharedJson make_shared_json(const nlohmann::json& v);
// A view of a value the caller keeps alive for as long as the view is used: a record can share a
// 50,000-stone list for one call without copying it. Owns nothing.
inline SharedJson borrow_shared_json(const nlohmann::json& v) { return SharedJson(SharedJson{}, &v); }
// The same view when v holds no compact byte array; otherwise (a value read with compact arrays)
// an expanded copy, so the record still sees plain JSON.
SharedJson borrow_plain_json(const nlohmann::json& v);
// The captured value, or the shared null when nothing was captured.
const nlohmann::json& shared_or_null(const SharedJson& v);
// The captured value when it is an array, otherwise the shared empty array.
const nlohmann::json& shared_array_or_empty(const SharedJson& v);
// Whether both captures are empty, or both hold values equal by json_equal_exact.
bool shared_json_equal(const SharedJson& a, const SharedJson& b);

// ---------------------------------------------------------------------------------------------
// Reasons

// "null", "boolean `true`", "integer `5`", "floating point `3.0`", "string \"a\"", "sequence", "map".
std::string describe_found(const nlohmann::json& v);

std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string invalid_value(const nlohmann::json& found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string name_list(std::span<const std::string_view> names);

// ---------------------------------------------------------------------------------------------
// Where repeated members are visible: a sparse tree built from the JSON text that marks the objects
// holding a member name more than once. A default cursor (values not read from text) sees none.

class RepeatNode;

class RepeatCursor {
public:
    RepeatCursor() = default;
    explicit RepeatCursor(const RepeatNode* node) : node_(node) {}
    RepeatCursor member(std::string_view key) const;
    RepeatCursor element(std::size_t index) const;
    bool repeats(std::string_view key) const;

private:
    const RepeatNode* node_ = nullptr;
};

// Scans a text that the strict reader has accepted. Returns nullptr when no object repeats a name
// (the usual case; the scan then allocates nothing but its stack).
std::shared_ptr<const RepeatNode> scan_repeated_members(std::string_view valid_json_text);

// ---------------------------------------------------------------------------------------------
// Scalar kinds. Integer kinds take only integers stored as integers; a number written with a
// fraction or an exponent (or beyond 64 bits) is a floating-point value and refused as a type.

std::expected<std::uint64_t, std::string> read_u64(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::uint64_t, std::string> read_usize(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::uint32_t, std::string> read_u32(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::uint16_t, std::string> read_u16(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::uint8_t, std::string> read_u8(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::int64_t, std::string> read_i64(const nlohmann::json& v, RepeatCursor at = {});
// Any JSON number as a double; otherwise expected "f64".
std::expected<double, std::string> read_f64(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::string, std::string> read_string(const nlohmann::json& v, RepeatCursor at = {});
std::expected<bool, std::string> read_bool(const nlohmann::json& v, RepeatCursor at = {});
// Any value, null included.
std::expected<SharedJson, std::string> read_any_json(const nlohmann::json& v, RepeatCursor at = {});
// Null is absent; otherwise the base kind.
std::expected<std::optional<std::string>, std::string> read_optional_string(const nlohmann::json& v,
                                                                            RepeatCursor at = {});
std::expected<std::optional<double>, std::string> read_optional_f64(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::optional<bool>, std::string> read_optional_bool(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::optional<std::uint64_t>, std::string> read_optional_u64(const nlohmann::json& v,
                                                                            RepeatCursor at = {});
// An array ("a sequence") of u8 / u64 elements.
std::expected<std::vector<std::uint8_t>, std::string> read_u8_sequence(const nlohmann::json& v, RepeatCursor at = {});
std::expected<std::vector<std::uint64_t>, std::string> read_u64_sequence(const nlohmann::json& v,
                                                                         RepeatCursor at = {});
std::expected<std::vector<std::string>, std::string> read_string_sequence(const nlohmann::json& v,
                                                                          RepeatCursor at = {});
// An array of any values; expected "a sequence".
std::expected<SharedJson, std::string> read_any_sequence(const nlohmann::json& v, RepeatCursor at = {});

// A member of a named value set: the exact name as a string, or an object whose single member is
// the name with the value null or {}. Returns the position in `names`.
std::expected<std::size_t, std::string> read_name_variant(const nlohmann::json& v,
                                                          std::span<const std::string_view> names);

// Whether a tag or a value-set member may also be given by its zero-based position as an unsigned
// JSON integer ("variant index 0 <= i < N" refuses a position past the end). Records decide this
// for themselves: the page's intent records accept positions, command requests only names.
enum class NameIndex : std::uint8_t { names_only, names_or_index };

// read_name_variant, or with names_or_index also a position below names.size().
std::expected<std::size_t, std::string> read_name_variant(const nlohmann::json& v,
                                                          std::span<const std::string_view> names, NameIndex index);

// A member of a named value set as the enumeration whose values are the names' positions.
template <class E, std::size_t N>
std::expected<E, std::string> read_enum(const nlohmann::json& v, const std::array<std::string_view, N>& names) {
    auto i = read_name_variant(v, names);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<E>(*i);
}
template <class E, std::size_t N>
std::expected<E, std::string> read_enum(const nlohmann::json& v, const std::array<std::string_view, N>& names,
                                        NameIndex index) {
    auto i = read_name_variant(v, names, index);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<E>(*i);
}

// ---------------------------------------------------------------------------------------------
// Records

enum class RecordForm : std::uint8_t {
    Struct,         // "struct Name", surplus array elements: "fewer elements in array"
    StructVariant,  // "struct variant Name::Variant", surplus: "N elements in sequence"
};

struct RecordShape {
    std::string_view name;  // "Identity", or "Request::Chunk" for a variant
    RecordForm form = RecordForm::Struct;
    std::size_t field_count = 0;
    std::size_t min_elements = 0;  // the array form needs at least this many values
    bool refuse_unknown = true;
};

// What the generic walker asks of a concrete record.
class FieldVisitor {
public:
    virtual std::string_view field_name(std::size_t i) const = 0;
    virtual bool field_required(std::size_t i) const = 0;
    virtual std::expected<void, std::string> read_field(std::size_t i, const nlohmann::json& v, RepeatCursor at) = 0;

protected:
    ~FieldVisitor() = default;
};

// The record rule: object (ascending member order, unknown/duplicate/missing) or array form.
std::expected<void, std::string> walk_record(const nlohmann::json& v, const RecordShape& shape, FieldVisitor& fields,
                                             RepeatCursor at);
// A variant's fields from an object whose tag member `tag` is skipped, or from an array whose first
// element (the tag) is skipped.
std::expected<void, std::string> walk_variant(const nlohmann::json& v, std::string_view tag, const RecordShape& shape,
                                              FieldVisitor& fields, RepeatCursor at);
// Reads the tag of a tagged record ("internally tagged enum {enum_name}"); returns the variant's
// position in `variants`. The refusal of an unknown tag names the first `listed` variants only, so a
// variant added after those every other reader knows is accepted without changing their sentence.
std::expected<std::size_t, std::string> read_variant_tag(const nlohmann::json& v, std::string_view tag,
                                                         std::string_view enum_name,
                                                         std::span<const std::string_view> variants,
                                                         RepeatCursor at = {},
                                                         NameIndex index = NameIndex::names_only,
                                                         std::size_t listed = std::dynamic_extent);

template <class T>
struct Field {
    std::string_view name;
    bool required = true;
    std::expected<void, std::string> (*read)(const nlohmann::json&, T&, RepeatCursor) = nullptr;
};

namespace detail {
template <class>
struct member_of;
template <class C, class M>
struct member_of<M C::*> {
    using object = C;
    using type = M;
};

template <auto Member, auto Reader, class R>
std::expected<void, std::string> assign_field(const nlohmann::json& v, R& r, RepeatCursor at) {
    auto x = Reader(v, at);
    if (!x) return std::unexpected(std::move(x.error()));
    r.*Member = std::move(*x);
    return {};
}

template <class T, std::size_t N>
class FieldTable final : public FieldVisitor {
public:
    FieldTable(const std::array<Field<T>, N>& f, T& out) : f_(f), out_(out) {}
    // A record without fields (a bare tag such as "undo") never reaches these with an index; the
    // empty branches keep the compiler from reasoning about element 0 of an empty array.
    std::string_view field_name(std::size_t i) const override {
        if constexpr (N == 0) return {};
        else return f_[i].name;
    }
    bool field_required(std::size_t i) const override {
        if constexpr (N == 0) return false;
        else return f_[i].required;
    }
    std::expected<void, std::string> read_field(std::size_t i, const nlohmann::json& v, RepeatCursor at) override {
        if constexpr (N == 0) return {};
        else return f_[i].read(v, out_, at);
    }

private:
    const std::array<Field<T>, N>& f_;
    T& out_;
};
}  // namespace detail

// A field that stores Reader(value) into Member: field<&Rec::width, read_f64>("width"). A member a
// record takes from a base names the record third: field<&Base::width, read_f64, Rec>("width").
template <auto Member, auto Reader, class R = typename detail::member_of<decltype(Member)>::object>
constexpr Field<R> field(std::string_view name, bool required = true) {
    return {name, required, &detail::assign_field<Member, Reader, R>};
}

// The fields of a shared block of members followed by a record's own, in that order.
template <class T, std::size_t N, class... More>
constexpr std::array<Field<T>, N + sizeof...(More)> with_fields(const std::array<Field<T>, N>& head, More... more) {
    std::array<Field<T>, N + sizeof...(More)> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = head[i];
    std::size_t i = N;
    ((out[i++] = more), ...);
    return out;
}

// A record declared once: its failure-text name, fields in declaration order, and the least number
// of values its array form takes (trailing fields with defaults may be left out).
template <class T, std::size_t N>
struct RecordDecl {
    std::string_view name;
    std::array<Field<T>, N> fields;
    std::size_t min_elements = N;
    RecordForm form = RecordForm::Struct;
    bool refuse_unknown = true;  // false: members not named are ignored

    RecordShape shape() const { return {name, form, N, min_elements, refuse_unknown}; }

    // Reads into `out`, whose fields hold their defaults beforehand.
    std::expected<void, std::string> read_into(const nlohmann::json& v, T& out, RepeatCursor at = {}) const {
        detail::FieldTable<T, N> table(fields, out);
        return walk_record(v, shape(), table, at);
    }
    std::expected<T, std::string> read(const nlohmann::json& v, RepeatCursor at = {}) const {
        T out{};
        auto r = read_into(v, out, at);
        if (!r) return std::unexpected(std::move(r.error()));
        return out;
    }
    // As a struct variant: the tag member (object) or first element (array) is skipped.
    std::expected<T, std::string> read_variant(const nlohmann::json& v, std::string_view tag, RepeatCursor at = {}) const {
        T out{};
        detail::FieldTable<T, N> table(fields, out);
        auto r = walk_variant(v, tag, shape(), table, at);
        if (!r) return std::unexpected(std::move(r.error()));
        return out;
    }
};

// An optional member read by Reader: null leaves it unset, any other value is read as the base kind.
bool json_is_null(const nlohmann::json& v);
template <class T, auto Reader>
std::expected<std::optional<T>, std::string> read_nullable(const nlohmann::json& v, RepeatCursor at) {
    if (json_is_null(v)) return std::optional<T>{};
    auto x = Reader(v, at);
    if (!x) return std::unexpected(std::move(x.error()));
    return std::optional<T>(std::move(*x));
}

// Exactly two numbers, expected "an array of length 2" ([width, height], [x, y]).
std::expected<std::array<double, 2>, std::string> read_f64_pair(const nlohmann::json& v, RepeatCursor at = {});

// An array whose elements are read one by one; the first failing element fails the list.
template <class T, class F>
std::expected<std::vector<T>, std::string> read_sequence_of(const nlohmann::json& v, RepeatCursor at, F&& element);

// Shared plumbing of read_record_text (non-template part).
struct ParsedText;
std::expected<std::shared_ptr<const ParsedText>, std::string> parse_record_text(std::string_view text);
const nlohmann::json& parsed_value(const ParsedText& p);
RepeatCursor parsed_cursor(const ParsedText& p);

// Reads a record from JSON text: the strict reader, the repeat scan, then `reader`. A text the strict
// reader refuses gives its message with " at line L column C".
template <class R>
auto read_record_text(std::string_view text, R&& reader) -> decltype(reader(std::declval<const nlohmann::json&>(),
                                                                            RepeatCursor{})) {
    auto parsed = parse_record_text(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return reader(parsed_value(**parsed), parsed_cursor(**parsed));
}

// Sequences as the readers see them: an array, or a compact byte array (JsonReadOptions) standing
// for the array of its bytes as unsigned integers.
bool json_is_array(const nlohmann::json& v);
std::size_t json_array_size(const nlohmann::json& v);

// Element i of a sequence. An array's element is returned in place; a byte of a compact byte array
// is an integer value held by the slot until its next use.
class JsonElementSlot {
public:
    JsonElementSlot();
    ~JsonElementSlot();
    JsonElementSlot(const JsonElementSlot&) = delete;
    JsonElementSlot& operator=(const JsonElementSlot&) = delete;
    const nlohmann::json& at(const nlohmann::json& sequence, std::size_t i);

private:
    std::unique_ptr<nlohmann::json> value_;
};

template <class T, class F>
std::expected<std::vector<T>, std::string> read_sequence_of(const nlohmann::json& v, RepeatCursor at, F&& element) {
    if (!json_is_array(v)) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    const std::size_t n = json_array_size(v);
    out.reserve(n);
    JsonElementSlot slot;
    for (std::size_t i = 0; i < n; ++i) {
        auto x = element(slot.at(v, i), at.element(i));
        if (!x) return std::unexpected(std::move(x.error()));
        out.push_back(std::move(*x));
    }
    return out;
}

}  // namespace corv
