/*
 * Reads JSON arguments into the typed records and enums that several commands share. Each record
 * has a constant declaration that binds its members to their JSON keys and to a reader for each
 * value; the public functions pass the value and cursor to that declaration. Names become
 * enumerators through their position in a name table. Failures come back as error text, not as a
 * record.
 */
#include "common/shared_arg_records.hpp"

#include "common/json.hpp"

namespace corv {

using json = nlohmann::json;

// The index found in the name table is cast straight to the enum, so kRepairActionNames must keep
// the order of RepairAction: "propose" is at index 1 and gives Propose.
std::expected<RepairAction, std::string> read_repair_action(const json& v, RepeatCursor) {
    auto i = read_name_variant(v, kRepairActionNames);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<RepairAction>(*i);
}

std::expected<RepairPreset, std::string> read_repair_preset(const json& v, RepeatCursor) {
    return read_enum<RepairPreset>(v, kRepairPresetNames);
}

// The reverse of the name lookup: the enumerator's value indexes the table without a bounds check,
// so a preset added to the enum needs its name at the same position.
std::string_view preset_name_value(RepairPreset preset) {
    return kRepairPresetNames[static_cast<std::size_t>(preset)];
}

// Takes only a plain string and compares it with each name in turn; the matching position becomes
// the enumerator, so "prepare" at index 2 gives Prepare. The name table and the enum must stay in
// the same order.
std::expected<OwnedRepairOperation, std::string> visit_owned_repair_operation(const json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
    // Borrows the string held by `v` without a copy; the type test above has to come first, since
    // get_ref throws on a value of another type.
    const std::string& name = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kOwnedRepairOperationNames.size(); ++i) {
        if (kOwnedRepairOperationNames[i] == name) return static_cast<OwnedRepairOperation>(i);
    }
    return std::unexpected(unknown_variant(name, kOwnedRepairOperationNames));
}

namespace {

// One record, its offset worded by `ReadOffset`.
template <auto ReadOffset>
const RecordDecl<ChunkRequest, 3> kChunk{
    "Request::Chunk",
    {field<&ChunkRequest::job, read_u64>("job"), field<&ChunkRequest::offset, ReadOffset>("offset"),
     field<&ChunkRequest::chunk, read_string>("chunk")},
    3,
    RecordForm::StructVariant};

const RecordDecl<RunRequest, 2> kRun{
    "Request::Run",
    {field<&RunRequest::job, read_u64>("job"), field<&RunRequest::action, read_repair_action>("action")},
    2,
    RecordForm::StructVariant};

// Shares the name "Identity" with the source-edit record further down; the two differ in their
// fields, five here and six there.
const RecordDecl<EditIdentity, 5> kEditIdentity{
    "Identity",
    {field<&EditIdentity::schema, read_u32>("schema"), field<&EditIdentity::project_id, read_string>("projectId"),
     field<&EditIdentity::revision, read_u64>("revision"),
     field<&EditIdentity::source_revision, read_u64>("sourceRevision"),
     field<&EditIdentity::session, read_u64>("session")}};

const RecordDecl<EditStone, 3> kEditStone{
    "Stone",
    {field<&EditStone::x, read_f64>("x"), field<&EditStone::y, read_f64>("y"),
     field<&EditStone::radius, read_f64>("radius")}};

// `i` is read as a signed number so that -1, the mark of a new stone, can pass. The nested stone
// goes through read_edit_stone, and so through the same declaration as a stone read on its own.
const RecordDecl<EditChange, 2> kEditChange{
    "Change", {field<&EditChange::i, read_i64>("i"), field<&EditChange::stone, read_edit_stone>("stone")}};

const RecordDecl<SourceEditIdentity, 6> kSourceEditIdentity{
    "Identity",
    {field<&SourceEditIdentity::schema, read_u32>("schema"),
     field<&SourceEditIdentity::project_id, read_string>("projectId"),
     field<&SourceEditIdentity::source_revision, read_u64>("sourceRevision"),
     field<&SourceEditIdentity::source_epoch, read_u64>("sourceEpoch"),
     field<&SourceEditIdentity::layout_revision, read_u64>("layoutRevision"),
     field<&SourceEditIdentity::settings_key, read_string>("settingsKey")}};

// A sequence of strings, read as read_string_sequence reads one, into one buffer.
std::expected<TextList, std::string> read_text_sequence(const json& v, RepeatCursor at) {
    // The strings are first read into a vector, so that their count and total length are known
    // before the list is filled: "ab" and "cde" reserve room for 2 texts and 5 bytes. Both copies
    // exist until this function returns.
    auto texts = read_string_sequence(v, at);
    if (!texts) return std::unexpected(std::move(texts.error()));
    TextList list;
    std::size_t bytes = 0;
    for (const std::string& text : *texts) bytes += text.size();
    list.reserve(texts->size(), bytes);
    for (const std::string& text : *texts) list.push_back(text);
    return list;
}

const RecordDecl<IdentityProof, 2> kIdentityProof{
    "IdentityProof",
    {field<&IdentityProof::original, read_text_sequence>("original"),
     field<&IdentityProof::proposed, read_text_sequence>("proposed")}};

}  // namespace

// Differs from the u64 variant below only in the reader of `offset`; job, chunk and the
// "operation" tag are handled alike.
std::expected<ChunkRequest, std::string> read_chunk_variant(const json& v, RepeatCursor at) {
    return kChunk<read_usize>.read_variant(v, "operation", at);
}

std::expected<ChunkRequest, std::string> read_u64_chunk_variant(const json& v, RepeatCursor at) {
    return kChunk<read_u64>.read_variant(v, "operation", at);
}

std::expected<RunRequest, std::string> read_run_variant(const json& v, RepeatCursor at) {
    return kRun.read_variant(v, "operation", at);
}

std::expected<EditIdentity, std::string> read_edit_identity(const json& v, RepeatCursor at) {
    return kEditIdentity.read(v, at);
}

std::expected<EditStone, std::string> read_edit_stone(const json& v, RepeatCursor at) { return kEditStone.read(v, at); }

std::expected<EditChange, std::string> read_edit_change(const json& v, RepeatCursor at) {
    return kEditChange.read(v, at);
}

// Each element is read by read_edit_change with the cursor given for that element, not with the
// cursor of the whole sequence.
std::expected<std::vector<EditChange>, std::string> read_edit_changes(const json& v, RepeatCursor at) {
    return read_sequence_of<EditChange>(v, at, [](const json& e, RepeatCursor c) { return read_edit_change(e, c); });
}

std::expected<SourceEditIdentity, std::string> read_source_edit_identity(const json& v, RepeatCursor at) {
    return kSourceEditIdentity.read(v, at);
}

std::expected<IdentityProof, std::string> read_identity_proof(const json& v, RepeatCursor at) {
    return kIdentityProof.read(v, at);
}

}  // namespace corv
