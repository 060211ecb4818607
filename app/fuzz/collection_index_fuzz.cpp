// The collection cache index reader: any bytes give the items or the index's "unreadable"
// sentence; accepted items write a text that reads back to the same items and writes again to the
// same bytes.

#include <string>
#include <string_view>

#include "collection/collection_cache.hpp"
#include "fuzz_targets.hpp"

namespace corv::fuzz {

namespace {
constexpr std::string_view kName = "collection_index";

void check(bool holds, std::string_view property) { fuzz_check(holds, kName, property); }
}  // namespace

void collection_index_target(Input input) {
    const std::string_view bytes(reinterpret_cast<const char*>(input.data()), input.size());
    auto items = parse_collection_cache_index_text(bytes);
    if (!items) {
        check(items.error() == kCollectionIndexUnreadableText, "a refusal is the unreadable-index sentence");
        return;
    }
    auto text = collection_cache_index_text(*items);
    check(text.has_value(), "accepted items can be written");
    auto again = parse_collection_cache_index_text(*text);
    check(again.has_value(), "the written index reads back");
    check(*again == *items, "the written index reads back to the same items");
    auto rewritten = collection_cache_index_text(*again);
    check(rewritten.has_value() && *rewritten == *text, "a second write gives the same bytes");
}

}  // namespace corv::fuzz
