// The colour job document of the colour upload, read while walking its text, against the same
// text read by the strict reader and then the operation's record reader: a document the walk
// accepts is a valid record the other way too, and every refusal is one sentence that says where
// (" at line L column C").

#include <string>
#include <string_view>

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "fuzz_targets.hpp"
#include "project/color_upload_request.hpp"

namespace corv::fuzz {

namespace {
constexpr std::string_view kName = "color_document";

void check(bool holds, std::string_view property) { fuzz_check(holds, kName, property); }

std::optional<ColorJobOperation> operation_named(const nlohmann::json& v) {
    if (!v.is_string()) return std::nullopt;
    const auto& name = v.get_ref<const std::string&>();
    if (name == "configured") return ColorJobOperation::configured;
    if (name == "original") return ColorJobOperation::original;
    if (name == "analysis") return ColorJobOperation::analysis;
    return std::nullopt;
}
}  // namespace

void color_document_target(Input input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    auto walked = read_color_job_document(text);
    if (!walked) {
        check(is_one_sentence(walked.error()), "a refusal is one sentence");
        check(says_where(walked.error()), "a refusal says where");
        return;
    }
    auto tree = read_json(text, {.max_depth = kColorDocumentMaxDepth + 1, .compact_byte_arrays = true});
    check(tree.has_value(), "an accepted document is JSON");
    const nlohmann::json* operation = nullptr;
    const nlohmann::json* request = nullptr;
    if (tree->is_object()) {
        if (auto o = tree->find("operation"); o != tree->end()) operation = &*o;
        if (auto r = tree->find("request"); r != tree->end()) request = &*r;
    } else if (tree->is_array() && tree->size() == 2) {
        operation = &(*tree)[0];
        request = &(*tree)[1];
    }
    check(operation != nullptr && request != nullptr, "an accepted document holds an operation and a request");
    const auto named = operation_named(*operation);
    check(named.has_value(), "an accepted document names a colour operation");
    auto record = read_color_job_request(*named, *request);
    check(record.has_value(), "the record reader accepts what the walk accepted");
    check(record->index() == walked->index(), "both read the same operation");
}

}  // namespace corv::fuzz
