#pragma once
// The fuzz targets' bodies. Each takes one input and checks properties of the code it drives;
// a broken property ends the process through fuzz_fail, which libFuzzer and the replay driver
// both report as a crash. libFuzzer entry points (built with the "fuzz" preset) and the replay
// test in the normal build call the same functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corv {
class OrderNode;
}

namespace corv::fuzz {

using Input = std::span<const std::uint8_t>;

// Prints the target and the broken property to standard error and aborts.
[[noreturn]] void fuzz_fail(std::string_view target, std::string_view property);

inline void fuzz_check(bool holds, std::string_view target, std::string_view property) {
    if (!holds) fuzz_fail(target, property);
}

void json_reader_target(Input input);
void base64_target(Input input);
void order_tree_target(Input input);
void image_import_target(Input input);
// The same import after the input's PNG chunk lengths and checksums (and a RIFF container's
// sizes) are made consistent, so mutations reach the image codecs instead of the container checks.
void image_import_repaired_target(Input input);
void project_document_target(Input input);
void command_records_target(Input input);
void svg_decimal_target(Input input);
void cutter_plan_target(Input input);
void color_document_target(Input input);
void precision_document_target(Input input);
void layout_export_target(Input input);
// The portrait package reader and staging (any bytes as a package file).
void portrait_package_target(Input input);
void upload_chunks_target(Input input);
void library_catalog_target(Input input);
void collection_index_target(Input input);

// What the page shows of a refusal: one non-empty line of valid UTF-8.
bool is_one_sentence(std::string_view text);
// A refusal of a document read from text ends by saying where: "... at line L column C".
bool says_where(std::string_view text);

// Same kinds, same keys in the same order, same elements, all the way down.
bool same_order_tree(const OrderNode& a, const OrderNode& b);

struct Target {
    std::string_view name;
    void (*run)(Input);
};

// Every target, by the name its corpus folder and fuzzer program carry (in the replay driver).
std::span<const Target> all_targets();

}  // namespace corv::fuzz
