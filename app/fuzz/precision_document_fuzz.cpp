// The document of a precision upload ({"operation", "request", "mirror"} or the array form): a
// refusal is one sentence that says where; an accepted document reads the same the second time.

#include <string_view>

#include "fuzz_targets.hpp"
#include "quality/precision_upload_job.hpp"

namespace corv::fuzz {

namespace {
constexpr std::string_view kName = "precision_document";

void check(bool holds, std::string_view property) { fuzz_check(holds, kName, property); }
}  // namespace

void precision_document_target(Input input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    auto document = read_precision_upload_document(text);
    if (!document) {
        check(is_one_sentence(document.error()), "a refusal is one sentence");
        check(says_where(document.error()), "a refusal says where");
        return;
    }
    auto again = read_precision_upload_document(text);
    check(again && again->operation == document->operation && again->mirror == document->mirror,
          "a document reads the same twice");
}

}  // namespace corv::fuzz
