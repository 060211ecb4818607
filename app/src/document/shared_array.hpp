#pragma once
// A large array of a session document (the body's stones) held as immutable chunks of consecutive
// elements, each chunk keeping the document text of its elements and the order templates that
// text was written with. A change rebuilds only the chunks it touches; an unchanged chunk is the
// same object in the old array, the new one and every history entry that holds either, so a
// one-stone edit costs one chunk, and the document text is assembled from the chunks' texts.
//
// A shared array only describes a JSON array; the session keeps the array itself as an ordinary
// JSON value beside it (readers see plain JSON) and changes it by splicing in the elements of the
// chunks that differ.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/order_tree.hpp"

namespace corv {

// Small enough that a one-element change costs well under a hundredth of a 50,000-element array,
// large enough that the chunk list of such an array stays a few hundred pointers.
inline constexpr std::size_t kSharedArrayChunkElements = 128;

struct ArrayChunk {
    // The elements' document text (the ordered writer's), joined by "," without brackets.
    std::string text;
    // The template each element was written with (nullptr: none), or, when every element of the
    // chunk was written with one template, that template once (a layout's records share one
    // node, and a copy for each would be an atomic step of its count for every element). Texts
    // are reused only while the array's order node has these very nodes at the same places.
    std::vector<OrderNodePtr> orders;
    std::size_t elements = 0;
    // The bytes the text's escapes add inside a JSON string (json_string_escape_bytes), counted
    // where the text was written: a reply carrying the document text escapes the chunks' texts
    // without reading them once more to count.
    std::size_t escapes = 0;

    std::size_t size() const { return elements; }
    const OrderNodePtr& order_at(std::size_t i) const { return orders.size() == 1 ? orders.front() : orders[i]; }
};
using ArrayChunkPtr = std::shared_ptr<const ArrayChunk>;

class SharedJsonArray {
public:
    std::size_t size() const { return size_; }
    std::span<const ArrayChunkPtr> chunks() const { return chunks_; }
    // Length of the array's document text, brackets included.
    std::size_t text_size() const;
    void push_chunk(ArrayChunkPtr chunk);

private:
    std::vector<ArrayChunkPtr> chunks_;
    std::size_t size_ = 0;
    std::size_t chunk_text_bytes_ = 0;
};
using SharedJsonArrayPtr = std::shared_ptr<const SharedJsonArray>;

// One chunk of elements written with their templates. Fails with the writer's sentence.
std::expected<ArrayChunkPtr, std::string> make_array_chunk(std::span<const nlohmann::json> items,
                                                           std::vector<OrderNodePtr> orders,
                                                           std::size_t text_room = 0);

// The chunks of a whole JSON array; element i is written with child i of `array_order` when that
// is an array node. Fails with the writer's sentence.
std::expected<SharedJsonArray, std::string> share_json_array(const nlohmann::json& array, const OrderNode* array_order);
// The same, where written[k] (when `written` holds one entry for each chunk) is, unless empty,
// the text of chunk k as its templates write it: the chunk takes that text, moved out, instead of
// writing its elements again; written_escapes[k], when it holds one entry for each, is that text's
// json_string_escape_bytes (else the chunk counts them itself).
std::expected<SharedJsonArray, std::string> share_json_array(const nlohmann::json& array, const OrderNode* array_order,
                                                             std::span<std::string> written,
                                                             std::span<const std::size_t> written_escapes = {});

// The elements of a chunk, read back from its text.
std::expected<nlohmann::json, std::string> chunk_elements(const ArrayChunk& chunk);

// A new array from `base`, which describes `flat`: every chunk holding one of `touched` (indices
// ascending, each below the size) is rebuilt from copies of its elements, on each of which `change`
// is called with the element's index; it returns false to leave the element out. Elements keep
// their templates. Every other chunk is shared.
using ElementChange = std::function<bool(std::size_t index, nlohmann::json& element)>;
std::expected<SharedJsonArray, std::string> change_shared_elements(const SharedJsonArray& base,
                                                                   const nlohmann::json& flat,
                                                                   std::span<const std::size_t> touched,
                                                                   const ElementChange& change);

// The shared form of `changed` (an array, written with the children of `changed_order`), reusing
// every chunk of `base` (which describes `base_flat`) that lies wholly in the common start or end
// of the two arrays, equal element by element and template by template.
std::expected<SharedJsonArray, std::string> share_changed_array(const SharedJsonArray& base,
                                                                const nlohmann::json& base_flat,
                                                                const nlohmann::json& changed,
                                                                const OrderNode* changed_order);

// Whether `array_order` is an array node whose children are, one by one, the very templates the
// chunks of `shared` were written with: the node then holds nothing the chunks do not.
bool order_matches_chunks(const OrderNode* array_order, const SharedJsonArray& shared);

// A new array order node whose children are the chunks' templates, in order.
OrderNodePtr order_from_chunks(const SharedJsonArray& shared);

// Whether two shared arrays describe equal arrays (exact JSON equality).
bool shared_arrays_equal(const SharedJsonArray& a, const SharedJsonArray& b);

// The text bytes that `mine` holds beyond `other`: the chunks (with a separator each) that are
// not also chunks of `other`.
std::uint64_t shared_array_added_bytes(const SharedJsonArray& mine, const SharedJsonArray& other);

// Makes `flat` (described by `from`) the array `to` describes: the elements between the chunks
// the two share at their start and end are replaced by the elements of `to`'s chunks there. On
// failure `flat` is unchanged.
std::expected<void, std::string> splice_shared_array(nlohmann::json& flat, const SharedJsonArray& from,
                                                     const SharedJsonArray& to);

// The chunks of `shared` (which describes `flat`) in order, when every chunk's templates are still
// the children of `array_order` at its place: the document text of `flat` written with that order
// is then "[", their texts joined by ",", and "]". Nothing when any chunk would be written anew.
std::optional<std::vector<const ArrayChunk*>> held_chunks(const SharedJsonArray& shared, const nlohmann::json& flat,
                                                          const OrderNode* array_order);

// Appends the document text of `flat` (described by `shared`) written with `array_order`: the
// text of every chunk whose templates are still the order's children at its place, the others
// written anew. False when the writer fails. When every chunk of a long array is held, workers
// copy the chunks' texts into their places.
bool append_shared_array_text(std::string& out, const SharedJsonArray& shared, const nlohmann::json& flat,
                              const OrderNode* array_order);

}  // namespace corv
