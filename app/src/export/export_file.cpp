/*
 * Stamps finished export bytes with the owner, session and revision of the input they were built
 * from, so that a later step can tell whether the document has moved on. ZIP packages get the same
 * stamp once their members are written.
 */
#include "export/export_file.hpp"

#include <utility>

#include "common/json.hpp"

namespace corv {

namespace {

// A null pointer stays null; otherwise the JSON tree is copied into a new allocation, since
// copying the pointer would only share it.
SharedJson deep_copy(const SharedJson& value) {
    return value ? std::make_shared<const nlohmann::json>(*value) : nullptr;
}

}  // namespace

ExportFile export_file_of(const ExportInput& input, std::string bytes, std::string_view extension) {
    ExportFile file;
    file.owner = input.owner;
    file.bytes = std::move(bytes);
    file.format = std::string(extension);
    file.session = input.session;
    file.revision = input.revision;
    return file;
}

ExportFile zip_export_file(const ExportInput& input, std::string archive) {
    return export_file_of(input, std::move(archive), "zip");
}

std::expected<ExportFile, std::string> write_zip_export_file(const ExportInput& input,
                                                             std::vector<PackageMember> members,
                                                             const CancelFlag& cancel) {
    auto archive = write_stored_zip(std::move(members), cancel);
    if (!archive) return std::unexpected(std::move(archive.error()));
    return zip_export_file(input, std::move(*archive));
}

ExportInput clone_export_input(const ExportInput& input) {
    // Fields are copied one by one, so a field added to the owner model must be added here too, or
    // the copy keeps its default.
    ExportInput copy;
    copy.owner = input.owner;
    copy.stones = deep_copy(input.stones);
    copy.layers = deep_copy(input.layers);
    copy.options = deep_copy(input.options);
    copy.mixed = deep_copy(input.mixed);
    copy.session = input.session;
    copy.revision = input.revision;
    copy.legacy = input.legacy;
    return copy;
}

}  // namespace corv
