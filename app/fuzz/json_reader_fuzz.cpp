// libFuzzer target for the strict JSON reader. Not part of the CMake build.
//
// With a clang whose C++ library offers std::expected (clang 16 or later with libstdc++ 12):
//   clang++ -std=gnu++23 -O1 -g -fsanitize=fuzzer,address,undefined -I app/src \
//       app/fuzz/json_reader_fuzz.cpp app/src/common/json_reader.cpp app/src/common/json_equal.cpp \
//       app/src/common/order_tree.cpp -o json_reader_fuzz
//
// Debian 12's clang 14 cannot compile libstdc++'s std::expected; there, g++ with comparison
// tracing and clang's fuzzer runtime works (guided by compared values only, so run it with
// -use_value_profile=1):
//   g++ -std=gnu++23 -O1 -g -fsanitize=address,undefined -fsanitize-coverage=trace-cmp -I app/src \
//       app/fuzz/json_reader_fuzz.cpp app/src/common/json_reader.cpp app/src/common/json_equal.cpp \
//       app/src/common/order_tree.cpp /usr/lib/llvm-14/lib/clang/14*/lib/linux/libclang_rt.fuzzer-x86_64.a \
//       -o json_reader_fuzz
//   ./json_reader_fuzz -use_value_profile=1 -max_len=4096 CORPUS_DIR
//
// Besides crashes it checks that the three entry points agree with each other, and agrees with
// the JSON library's own parser except where this reader is deliberately stricter.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_equal.hpp"
#include "common/json_reader.hpp"
#include "common/order_tree.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// g++ traces floating-point comparisons too; the fuzzer runtime has no hooks for them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto plain = corv::read_json(text);
    nlohmann::json value;
    corv::ProjectOrderTree order;
    auto ordered = corv::read_json_with_order(text, value, order);
    auto tree = corv::parse_project_order_tree(text);

    if (plain.has_value() != ordered.has_value() || plain.has_value() != tree.has_value()) std::abort();
    if (!plain.has_value()) {
        if (plain.error().text() != ordered.error().text()) std::abort();
        if (tree.error() != "Invalid native project order tree") std::abort();
    } else if (!corv::json_equal_exact(*plain, value)) {
        std::abort();
    }

    // The library accepts everything this reader accepts; the converse fails only for the
    // decided refusals (overflowing floats, a BOM, deep nesting). The library stops reading at
    // a NUL byte, so such texts are not compared.
    if (text.find('\0') != std::string_view::npos) return 0;
    const bool reference = nlohmann::json::accept(text);
    if (plain.has_value() && !reference) std::abort();
    if (!plain.has_value() && reference) {
        const std::string& m = plain.error().message;
        if (m != "number out of range" && m != "byte order mark is not allowed" && m != "recursion limit exceeded") {
            std::abort();
        }
    }
    return 0;
}
