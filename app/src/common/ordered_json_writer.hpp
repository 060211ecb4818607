#pragma once
// Compact JSON text of a value with the key order remembered by an order tree. Keys the template
// knows come first in its order; keys it does not know follow in ascending byte order. A null
// template, a leaf, or a missing child carries no order. A binary value (the reader's compact byte
// array) is written as the array of its bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "common/order_tree.hpp"

namespace corv {

// The document writer: one growing buffer, numbers in the JSON layout (5, 5.0, 1e+16).
// Failure: "Native ordered project encoding failed" (a non-finite float, a text that is not
// valid UTF-8, or a value kind JSON has no text for).
std::expected<std::string, std::string> encode_ordered_project_json(const nlohmann::json& value,
                                                                    const OrderNode* template_node);

// The byte length of encode_ordered_project_json(value, nullptr), and the same failure, without
// building the text: each scalar is written alone into a small buffer that is reused.
std::expected<std::uint64_t, std::string> ordered_project_json_size(const nlohmann::json& value);
// Whether that length is at most `limit`, with the same failure: the structure and the texts are
// counted as written and every number at the most its kind can take, and only a value whose bound
// passes the limit is counted exactly (for limits far above the usual lengths).
std::expected<bool, std::string> ordered_project_json_fits(const nlohmann::json& value, std::uint64_t limit);
// The same with the value at `known` (a part of `value` whose text the caller has already written)
// counted as `known_size` bytes.
std::expected<std::uint64_t, std::string> ordered_project_json_size(const nlohmann::json& value,
                                                                    const nlohmann::json* known,
                                                                    std::uint64_t known_size);

// The order node of a new value: the value written as compact text and that text read back, so its
// keys stand in ascending byte order. A value the writer refuses gives `encode_failure`; the order
// reader's failure passes through.
std::expected<OrderNodePtr, std::string> order_node_of_value(const nlohmann::json& value,
                                                             std::string_view encode_failure);
// The same, except that an object of scalars whose keys are exactly those of `shape` (an object node
// of leaves, such as the node of the previous record of a list) gets `shape` itself: nodes are copied
// on write, so records of one shape may share theirs.
std::expected<OrderNodePtr, std::string> order_node_of_value(const nlohmann::json& value, const OrderNodePtr& shape,
                                                             std::string_view encode_failure);

// The names of an object node of leaves (such as the node of the previous record of a list), read
// once for testing many records against it. A record matches when it is an object of scalars (null,
// booleans, numbers, texts) with exactly these names: order_node_of_value(record, shape, ...) then
// gives the shape itself unless the writer refuses one of its texts or floats, which this does not
// judge. A node of another kind matches nothing. The node must outlive this.
class RecordNames {
public:
    explicit RecordNames(const OrderNode& shape);
    bool matches(const nlohmann::json& value) const;

private:
    std::vector<std::string_view> keys_;
    bool leaves_ = false;
};

// The document writer's text of value appended to out; false on failure (out is then unspecified).
bool append_ordered_project_json(std::string& out, const nlohmann::json& value, const OrderNode* template_node);
// The texts of `items` joined by ",", element i written with orders[i] (with none past the end of
// `orders`): the same text as one append_ordered_project_json call per element, from one writer, so
// that the float texts it remembers serve every element. False on failure (out then unspecified).
bool append_ordered_project_json_items(std::string& out, std::span<const nlohmann::json> items,
                                       std::span<const OrderNodePtr> orders);

// A part of the value whose text the caller already holds (a session keeps the text of its large
// arrays in pieces): when the writer reaches the value at exactly this address it calls `write`,
// which appends the text and returns false on failure, instead of writing the value itself.
// `text_size` is the length `write` appends, for sizing the buffer.
struct PrewrittenValue {
    const nlohmann::json* value = nullptr;
    std::size_t text_size = 0;
    std::function<bool(std::string& out)> write;
};
std::expected<std::string, std::string> encode_ordered_project_json(const nlohmann::json& value,
                                                                    const OrderNode* template_node,
                                                                    const PrewrittenValue& prewritten);

// encode_ordered_project_json(copy, template_node) of a copy of `object` (an object) given `member`
// under `key` (copy[key] = member), without the copy: a large document is written with one member
// more without a second tree beside it. The same failure, and for a value that is no object.
std::expected<std::string, std::string> encode_ordered_project_json_with_member(const nlohmann::json& object,
                                                                                const OrderNode* template_node,
                                                                                std::string_view key,
                                                                                const nlohmann::json& member);

// The text a command answers `value` with: the document writer's without a template, or, where
// the writer refuses the value (a non-finite float, a text that is not valid UTF-8), the JSON
// library's own text with replacement characters.
std::string reply_json_text(const nlohmann::json& value);

// encode_ordered_project_json(value, nullptr) of `value` with `array` written in place of the
// value at `slot` (a value inside `value`): the elements of a long array are written in chunks
// by workers and joined in order, each as the writer writes it (the records of a chunk that share
// its first element's names through one RecordTextWriter). Nothing when the writer refuses any
// part. item_workers(n, kArrayElementsPerWriter) workers write the array's n elements, each taking
// the next chunk nobody has taken.
// A stone's text is most of a thousand instructions: fewer elements a worker would not pay for its
// wake.
inline constexpr std::size_t kArrayElementsPerWriter = 2048;
// With more than one worker the chunks hold this many elements: a chunk is a few dozen microseconds
// of writing, so the last one taken ends soon after the others.
inline constexpr std::size_t kArrayElementsPerChunk = 256;
std::optional<std::string> encode_with_array_in_ranges(const nlohmann::json& value, const nlohmann::json* slot,
                                                       const nlohmann::json& array);

// Appends "[", the parts joined by ",", and "]" to `out`. Many parts are copied into their places
// by workers and the calling thread, each taking the next kArrayPartsPerCopy parts nobody has
// taken: the parts of a long array are texts other processors wrote, and one thread copying
// megabytes of them waits on each line in turn. Fewer than twice kArrayPartsPerCopy are copied on the calling thread (a part of
// stones is some 25 KB, and waking a worker costs about as much as copying a few).
inline constexpr std::size_t kArrayPartsPerCopy = 8;
void append_array_of_parts(std::string& out, std::span<const std::string_view> parts);

// The sub-tree writer: numbers as ECMAScript writes them (5, 1e+21, 0 for -0).
// Failures: "Native key encoding" for a key that is not valid UTF-8, "Native JSON encoding" for a
// scalar that cannot be written.
std::expected<std::string, std::string> render_ordered_json_value(const nlohmann::json& value,
                                                                   const OrderNode* template_node);

// Appends s as a JSON string: quote and backslash escaped, \b \t \n \f \r, other bytes below
// 0x20 as \u00xx (lower-case hex), everything else unchanged. Returns false, leaving out
// unspecified, when s is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view s);

// The two forms of append_json_string, with the same text to the byte: the portable one, sixteen
// bytes a step to the next byte that needs a look, and one that writes thirty-two bytes a step
// with the processor's AVX2 shuffles, a backslash put before each quote and backslash of the step
// without a branch (a document's text has a quote every ten bytes or so), used where the
// processor has them.
enum class JsonTextKernel { portable, wide };
bool json_text_kernel_available(JsonTextKernel kernel);
bool append_json_string(std::string& out, std::string_view s, JsonTextKernel kernel);

// append_json_string of the parts' texts joined, without joining them first: a document text held
// in pieces (the stones' chunks and the text around them) goes into a reply escaped straight from
// them. Each part is judged as a text of its own, so parts that split a UTF-8 sequence between them
// are refused where their joined text would not be.
bool append_json_string_of_parts(std::string& out, std::span<const std::string_view> parts);
bool append_json_string_of_parts(std::string& out, std::span<const std::string_view> parts, JsonTextKernel kernel);
// The same where escapes[i] is json_string_escape_bytes(parts[i]) for every part, counted where
// each part was written while it was still in that processor's cache: the long text is then
// written by workers at once, runs of whole parts each at the place the counts give, without
// reading it once more to count it. A run whose text does not fill exactly the room its counts
// give is refused (false, out as it was), and nothing is written past that room: a count that is
// not its part's own costs the caller its ordinary road, never the memory beside the text.
bool append_json_string_of_parts(std::string& out, std::span<const std::string_view> parts,
                                 std::span<const std::size_t> escapes, JsonTextKernel kernel = JsonTextKernel::wide);

// The bytes append_json_string's escapes add to `s` (its length written as a JSON string less its
// own length and the two quotes), whether or not it is valid UTF-8.
std::size_t json_string_escape_bytes(std::string_view s);

}  // namespace corv
