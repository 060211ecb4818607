/*
 * Turns JSON values into the typed drop and edit records. Constant tables pair each JSON key with
 * a struct field and the reader for its value, and the public functions run a value through its
 * table. Nested lists and options have readers of the same signature, so a table can name them
 * like the scalar ones. Errors travel back as strings in place of the record.
 */
#include "editing/drop_records.hpp"

#include "common/json.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

const RecordDecl<DropRequest, 9> kDropRequest = drop_request_decl<read_physical_options>();

// The index is read as signed because -1 stands for the added stone, which the unsigned reader of
// `EditPoint::i` could not represent.
const RecordDecl<DropChange, 3> kDropChange{
    "Change",
    {field<&DropChange::i, read_i64>("i"), field<&DropChange::x, read_f64>("x"), field<&DropChange::y, read_f64>("y")}};

std::expected<std::vector<DropChange>, std::string> read_drop_changes(const json& v, RepeatCursor at) {
    return read_sequence_of<DropChange>(v, at, [](const json& e, RepeatCursor c) { return read_drop_change(e, c); });
}

// `operation` is required here, whereas the drop request may leave it out.
const RecordDecl<DropQuery, 3> kDropQuery{
    "Query",
    {field<&DropQuery::operation, read_string>("operation"), field<&DropQuery::changes, read_drop_changes>("changes"),
     field<&DropQuery::zoom, read_f64>("zoom")}};

// `false` marks density as optional and the closing 3 counts the required members; keep the two in
// step when members change.
const RecordDecl<EditOptions, 4> kEditOptions{
    "Options",
    {field<&EditOptions::width, read_f64>("width"), field<&EditOptions::height, read_f64>("height"),
     field<&EditOptions::gap, read_f64>("gap"), field<&EditOptions::density, read_f64>("density", false)},
    3};

std::expected<std::vector<EditStone>, std::string> read_edit_stones(const json& v, RepeatCursor at) {
    return read_sequence_of<EditStone>(v, at, [](const json& e, RepeatCursor c) { return read_edit_stone(e, c); });
}

// Stones and changes are converted to typed records at once, unlike the drop request, which keeps
// both lists as shared JSON.
const RecordDecl<EditCheckRequest, 6> kEditCheckRequest{
    "Request",
    {field<&EditCheckRequest::schema, read_u32>("schema"),
     field<&EditCheckRequest::algorithm, read_string>("algorithm"),
     field<&EditCheckRequest::points, read_edit_stones>("points"),
     field<&EditCheckRequest::ignore, read_u64_sequence>("ignore"),
     field<&EditCheckRequest::changes, read_edit_changes>("changes"),
     field<&EditCheckRequest::options, read_edit_options>("options")}};

// `i` is required because `sort_even_keys` breaks ties by it.
const RecordDecl<EditPoint, 5> kEditPoint{
    "Point",
    {field<&EditPoint::i, read_u64>("i"), field<&EditPoint::x, read_f64>("x"), field<&EditPoint::y, read_f64>("y"),
     field<&EditPoint::radius, read_f64>("radius"), field<&EditPoint::locked, read_bool>("locked")}};

}  // namespace

std::expected<DropRequest, std::string> read_drop_request(const json& v, RepeatCursor at) {
    DropRequest out;
    out.options.density = 100;
    if (auto read = kDropRequest.read_into(v, out, at); !read) return std::unexpected(std::move(read.error()));
    return out;
}

std::expected<DropChange, std::string> read_drop_change(const json& v, RepeatCursor at) {
    return kDropChange.read(v, at);
}

std::expected<DropQuery, std::string> read_drop_query(const json& v, RepeatCursor at) {
    return kDropQuery.read(v, at);
}

std::expected<EditOptions, std::string> read_edit_options(const json& v, RepeatCursor at) {
    EditOptions out;
    // Must precede `read_into`, which fills this record in place: with only width, height and gap
    // given, density stays 100.
    out.density = 100;
    // On failure the partly filled record is dropped and only the message is returned.
    if (auto read = kEditOptions.read_into(v, out, at); !read) return std::unexpected(std::move(read.error()));
    return out;
}

std::expected<EditCheckRequest, std::string> read_edit_check_request(const json& v, RepeatCursor at) {
    return kEditCheckRequest.read(v, at);
}

std::expected<EditPoint, std::string> read_edit_point(const json& v, RepeatCursor at) {
    return kEditPoint.read(v, at);
}

std::expected<std::vector<bool>, std::string> read_protected_flags(const json& v, RepeatCursor at) {
    // The list's length is not compared with the number of stones here, so code indexing it by
    // stone has to check that first.
    return read_sequence_of<bool>(v, at, [](const json& e, RepeatCursor c) { return read_bool(e, c); });
}

}  // namespace corv
