#pragma once
// The record every export builder returns, and the helpers on the export input that the builders
// share: the result around a file's bytes (a package's ZIP among them, written from its members)
// and an independent copy of the input.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "document/mixed_export.hpp"
#include "document/owner_model.hpp"
#include "export/stored_zip.hpp"

namespace corv {

// The export input is the document's owner model, read once under the sessions lock.
using ExportInput = DocumentOwnerModel;

// Owner text, file bytes, extension ("svg", "csv", "png" or "zip"), session id and revision. The
// document's mixed-size export builds the same record, so it is declared there.
using ExportFile = MixedExportResult;

// The input's owner text, session id and revision around a file's bytes and its extension.
ExportFile export_file_of(const ExportInput& input, std::string bytes, std::string_view extension);

// The same around the archive bytes, extension "zip".
ExportFile zip_export_file(const ExportInput& input, std::string archive);

// A package: its members written by write_stored_zip (whose failures pass through), then the same
// as zip_export_file.
std::expected<ExportFile, std::string> write_zip_export_file(const ExportInput& input,
                                                             std::vector<PackageMember> members,
                                                             const CancelFlag& cancel);

// Every field copied, the JSON values included, so that nothing is shared with the original.
ExportInput clone_export_input(const ExportInput& input);

}  // namespace corv
