#pragma once
// The record every export builder returns, and the helpers on the export input that the builders
// share: the result around a file's bytes (a package's ZIP among them) and an independent copy of
// the input.

#include <string>
#include <string_view>

#include "document/mixed_export.hpp"
#include "document/owner_model.hpp"

namespace corv {

// The export input is the document's owner model, read once under the sessions lock.
using ExportInput = DocumentOwnerModel;

// Owner text, file bytes, extension ("svg", "csv", "png" or "zip"), session id and revision. The
// document's mixed-size export builds the same record, so it is declared there.
using ExportFile = MixedExportResult;

// The input's owner text, session id and revision around a file's bytes and its extension.
ExportFile export_file_of(const ExportInput& input, std::string bytes, std::string_view extension);

// The same around the archive bytes, extension "zip"; the rest of the input is released with it.
ExportFile zip_export_file(ExportInput input, std::string archive);

// Every field copied, the JSON values included, so that nothing is shared with the original.
ExportInput clone_export_input(const ExportInput& input);

}  // namespace corv
