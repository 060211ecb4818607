#include "common/json_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/json_byte_literals.hpp"
#include "common/json_string_scan.hpp"
#include "common/number_text.hpp"
#include "common/scoped_workers.hpp"
#include "common/utf8_text.hpp"

namespace corv {

std::string JsonReadError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

using nlohmann::json;

// Where a failure happened: a byte offset, or the end of the text.
struct Failure {
    const char* message = nullptr;
    std::size_t offset = 0;
    bool at_end = false;
};

JsonReadError locate(std::string_view text, const Failure& f) {
    // Lines end at LF; the column is 1-based in bytes. An end-of-text failure reports the
    // position after the last byte, i.e. the column of the last byte of the final line (0 when
    // that line is empty).
    const std::size_t pos = f.at_end ? text.size() : std::min(f.offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    const char* data = text.data();
    const char* cur = data;
    const char* stop = data + pos;
    while (cur < stop) {
        const void* nl = std::memchr(cur, '\n', static_cast<std::size_t>(stop - cur));
        if (nl == nullptr) break;
        ++line;
        cur = static_cast<const char*>(nl) + 1;
        line_start = static_cast<std::size_t>(cur - data);
    }
    JsonReadError e;
    e.message = f.message;
    e.line = line;
    e.column = f.at_end ? pos - line_start : pos - line_start + 1;
    return e;
}

// Stand-in for the output a mode does not build.
struct Nothing {};

// The elements of a very long array. The array's own storage takes the first kLongArrayRun of
// them as usual; the rest are gathered in runs of that many, each made once at its full size, and
// joined at the close into storage of the exact length. Left to double, the storage of tens of
// millions of elements is moved whole into one twice its size, and for that moment both are held.
// A run is as large as the program heap's mapping threshold, so each one given back on joining
// leaves the process at once.
inline constexpr std::size_t kLongArrayRun = std::size_t{1} << 21;

template <class T>
class LongArrayRuns {
public:
    // Room for the next element: at the end of `head` while it is short, else in the last run.
    T& next(std::vector<T>& head) {
        if (runs_.empty() && head.size() < kLongArrayRun) return head.emplace_back();
        if (runs_.empty() || runs_.back().size() == kLongArrayRun) {
            runs_.emplace_back().reserve(kLongArrayRun);
        }
        return runs_.back().emplace_back();
    }

    // Moves every run onto the end of `head`, which is first given exactly the room of all of them.
    void join(std::vector<T>& head) {
        if (runs_.empty()) return;
        std::size_t total = head.size();
        for (const std::vector<T>& run : runs_) total += run.size();
        head.reserve(total);
        for (std::vector<T>& run : runs_) {
            std::move(run.begin(), run.end(), std::back_inserter(head));
            std::vector<T>().swap(run);
        }
        runs_.clear();
    }

private:
    std::vector<std::vector<T>> runs_;
};

struct MemberScratch {
    std::vector<std::string> keys;
    std::vector<OrderNodePtr> children;
};

inline bool is_digit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'} < 10u; }

// Length of the well-formed UTF-8 sequence starting with a non-ASCII byte at p, 0 when it is
// ill-formed, -1 when the text ends inside it.
inline int utf8_lead_length(const char* p, const char* end) {
    const auto b0 = static_cast<unsigned char>(p[0]);
    int len;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
        else if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;       // no overlong forms
        else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (int i = 1; i < len; ++i) {
        if (p + i >= end) return -1;
        const auto b = static_cast<unsigned char>(p[i]);
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    }
    return len;
}

// One recursive-descent pass. BuildValue: the nlohmann value; BuildOrder: the order tree;
// JudgeForm: whether the text is the writer's own (writer_form).
// With neither, the pass only validates (not used); with BuildOrder alone, strings and numbers
// are validated but not kept.
template <bool BuildValue, bool BuildOrder, bool JudgeForm = false>
class Reader {
public:
    using Value = std::conditional_t<BuildValue, json, Nothing>;
    using Order = std::conditional_t<BuildOrder, OrderNodePtr, Nothing>;

    Reader(std::string_view text, const JsonReadOptions& options)
        : begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          max_depth_(options.max_depth),
          refuse_repeated_keys_(options.refuse_repeated_keys),
          compact_from_(BuildValue && !BuildOrder && options.compact_byte_arrays
                            ? std::max<std::size_t>(options.byte_array_min_elements, 1)
                            : 0) {}

    bool parse_document(Value& value, Order& order) {
        if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xEF && static_cast<unsigned char>(p_[1]) == 0xBB &&
            static_cast<unsigned char>(p_[2]) == 0xBF) {
            return fail(kJsonByteOrderMark, p_);
        }
        if (!parse_value(value, order)) return false;
        skip_whitespace();
        if (p_ != end_) return fail(kJsonTrailingCharacters, p_);
        return true;
    }

    // One value starting at `offset` (after white space) with `open_depth` levels already open
    // around it; stops right after the value and returns where.
    bool parse_value_at(std::size_t offset, unsigned open_depth, Value& value, std::size_t& end) {
        p_ = begin_ + offset;
        depth_ = open_depth;
        Order order{};
        if (!parse_value(value, order)) return false;
        end = static_cast<std::size_t>(p_ - begin_);
        return true;
    }

    const Failure& failure() const { return failure_; }

    // Whether the text read so far is, byte for byte, what the document writer writes for the value
    // with the order read beside it (see read_json_with_order). Cleared on the first sign against;
    // false throughout unless the reader judges it (JudgeForm).
    bool writer_form() const { return writer_form_; }

    // The root of a finished tree, taken out of its shared pointer (the root is held by value).
    OrderNode take_root(OrderNodePtr& root) {
        object_shapes_ = {};
        array_shapes_ = {};
        shared_shapes_ = {};
        // The shared leaf, or a node still shared, is copied; a node only we hold is moved.
        if (root.use_count() == 1 && root != OrderNode::shared_leaf()) return std::move(*root);
        return *root;
    }

private:
    bool fail(const char* message, const char* at) {
        failure_.message = message;
        failure_.offset = static_cast<std::size_t>(at - begin_);
        failure_.at_end = false;
        return false;
    }
    bool fail_eof(const char* message) {
        failure_.message = message;
        failure_.offset = static_cast<std::size_t>(end_ - begin_);
        failure_.at_end = true;
        return false;
    }

    void skip_whitespace() {
        while (p_ < end_) {
            const char c = *p_;
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            if constexpr (JudgeForm) writer_form_ = false;
            ++p_;
        }
    }

    void set_leaf(Order& order) const {
        if constexpr (BuildOrder) order = *leaf_;
        else (void)order;
    }

    // true, false or null: the word, then its value.
    template <class Literal>
    bool parse_literal_leaf(std::string_view word, Literal literal, Value& value, Order& order) {
        set_leaf(order);
        if (!parse_literal(word)) return false;
        if constexpr (BuildValue) {
            value = json(literal);
        } else {
            (void)literal;
            (void)value;
        }
        return true;
    }

    bool parse_value(Value& value, Order& order) {
        skip_whitespace();
        if (p_ == end_) return fail_eof(kJsonEofValue);
        switch (*p_) {
            case '{':
                return parse_object(value, order);
            case '[':
                return parse_array(value, order);
            case '"': {
                set_leaf(order);
                if constexpr (BuildValue) {
                    std::string s;
                    if (!parse_string<true>(&s)) return false;
                    value = json(std::move(s));
                    return true;
                } else {
                    return parse_string<false>(nullptr);
                }
            }
            case 't':
                return parse_literal_leaf("true", true, value, order);
            case 'f':
                return parse_literal_leaf("false", false, value, order);
            case 'n':
                return parse_literal_leaf("null", nullptr, value, order);
            default:
                if (*p_ == '-' || is_digit(*p_)) {
                    set_leaf(order);
                    return parse_number(value);
                }
                return fail(kJsonExpectedValue, p_);
        }
    }

    bool parse_literal(std::string_view word) {
        for (char expected : word) {
            if (p_ == end_) return fail_eof(kJsonEofValue);
            if (*p_ != expected) return fail(kJsonExpectedValue, p_);
            ++p_;
        }
        return true;
    }

    enum class Separator : std::uint8_t { more, closed, failed };
    // After a list element or object member: white space, then ',' (another follows) or the
    // closing bracket, each taken; anything else fails with the given texts.
    Separator after_element(char close, const char* eof_message, const char* expected_message) {
        skip_whitespace();
        if (p_ == end_) {
            fail_eof(eof_message);
            return Separator::failed;
        }
        if (*p_ == ',') {
            ++p_;
            return Separator::more;
        }
        if (*p_ == close) {
            ++p_;
            return Separator::closed;
        }
        fail(expected_message, p_);
        return Separator::failed;
    }

    bool enter(const char* at) {
        if (++depth_ > max_depth_) return fail(kJsonRecursionLimit, at);
        return true;
    }

    bool parse_array(Value& value, Order& order) {
        if (!enter(p_)) return false;
        ++p_;
        json::array_t* items = nullptr;
        if constexpr (BuildValue) {
            value = json(json::value_t::array);
            items = value.template get_ptr<json::array_t*>();
        }
        using ItemRuns = std::conditional_t<BuildValue, LongArrayRuns<json>, Nothing>;
        using OrderRuns = std::conditional_t<BuildOrder, LongArrayRuns<OrderNodePtr>, Nothing>;
        using OrderItems = std::conditional_t<BuildOrder, std::vector<OrderNodePtr>, Nothing>;
        ItemRuns item_runs;
        OrderRuns order_runs;
        OrderItems children;
        bool all_leaves = true;
        skip_whitespace();
        if (p_ == end_) return fail_eof(kJsonEofList);
        bool done = *p_ == ']';
        if (done) {
            ++p_;
        } else if constexpr (BuildValue && !BuildOrder) {
            if (compact_from_ != 0) {
                if (!parse_byte_run(value, items, done)) return false;
            }
        }
        if (!done) {
            for (;;) {
                Order item_order{};
                if constexpr (BuildValue) {
                    if (!parse_value(item_runs.next(*items), item_order)) return false;
                } else {
                    Value item{};
                    if (!parse_value(item, item_order)) return false;
                }
                if constexpr (BuildOrder) {
                    if (item_order != *leaf_) all_leaves = false;
                    order_runs.next(children) = std::move(item_order);
                }
                const Separator next = after_element(']', kJsonEofList, kJsonExpectedCommaBracket);
                if (next == Separator::failed) return false;
                if (next == Separator::closed) break;
            }
        }
        if constexpr (BuildValue) {
            if (items != nullptr) item_runs.join(*items);
        }
        if constexpr (BuildOrder) {
            order_runs.join(children);
            order = finish_array(std::move(children), all_leaves);
        }
        (void)items;
        (void)all_leaves;
        --depth_;
        return true;
    }

    // Short arrays of scalars (points, pairs) of one length all share one node, and a short array
    // whose elements' nodes are those of an earlier one shares that one's.
    OrderNodePtr finish_array(std::vector<OrderNodePtr>&& children, bool all_leaves) {
        if (all_leaves && children.size() < array_shapes_.size()) {
            OrderNodePtr& shape = array_shapes_[children.size()];
            if (!shape) shape = array_node(std::move(children));
            return shape;
        }
        if (children.size() > kSharedChildren) return array_node(std::move(children));
        std::size_t hash = kArrayShapeSeed;
        for (const OrderNodePtr& child : children) hash = mix_shape(hash, child.get());
        const std::size_t set = shape_set(hash);
        for (std::size_t way = 0; way < kSharedShapeWays; ++way) {
            const OrderNodePtr& held = shared_shapes_[set + way];
            if (held && held->is_array() && same_children(*held, children.data(), children.size())) return held;
        }
        OrderNodePtr node = array_node(std::move(children));
        keep_shape(set, node);
        return node;
    }

    // A byte literal at p_: "0" or 1-3 digits without a leading zero, at most 255, not followed
    // by anything that would continue the number. Anything else (errors included) is left to
    // parse_value, so that it reads and fails exactly as in an ordinary array.
    bool byte_literal(std::uint8_t& out) {
        const char* q = p_;
        unsigned v = 0;
        if (q == end_ || !is_digit(*q)) return false;
        if (*q == '0') {
            ++q;
        } else {
            while (q < end_ && is_digit(*q) && q - p_ < 3) v = v * 10 + static_cast<unsigned>(*q++ - '0');
        }
        if (q < end_ && (is_digit(*q) || *q == '.' || *q == 'e' || *q == 'E')) return false;
        if (v > 255) return false;
        out = static_cast<std::uint8_t>(v);
        p_ = q;
        return true;
    }

    // Pixel buffers are written "12,255,0,...": literals followed at once by a comma are appended
    // here by the fastest kernel the processor has, into room made ahead (each takes at least two
    // bytes of the text). It stops at anything else (the last element, white space, a literal the rules
    // refuse), which the element-by-element reading then reads exactly as before.
    void take_plain_byte_literals(std::vector<std::uint8_t>& bytes) {
        // The room starts small (most arrays are short) and doubles while it fills. Once a whole
        // step of the longest size has filled, the buffer is reserved for the rest of the text at
        // the density of literals seen so far, so that a pixel buffer of megabytes is not moved
        // at every doubling of its capacity.
        constexpr std::size_t kMostPerStep = std::size_t{1} << 16;
        const char* const run_start = p_;
        const std::size_t bytes_before = bytes.size();
        bool reserved = false;
        std::size_t step = 16;
        for (;; step = std::min(2 * step, kMostPerStep)) {
            if (step == kMostPerStep && !reserved && p_ != run_start) {
                reserved = true;
                const auto taken = static_cast<double>(bytes.size() - bytes_before);
                const auto read = static_cast<double>(p_ - run_start);
                const auto left = static_cast<double>(end_ - p_);
                const auto expected = static_cast<std::size_t>(left * (taken / read) * 1.0625) + kMostPerStep;
                bytes.reserve(bytes.size() + std::min(expected, static_cast<std::size_t>(end_ - p_) / 2 + 1));
            }
            const std::size_t room = std::min(static_cast<std::size_t>(end_ - p_) / 2 + 1, step);
            const std::size_t start = bytes.size();
            bytes.resize(start + room);
            std::uint8_t* out = bytes.data() + start;
            std::uint8_t* const out_end = out + room;
            const json_byte_literals::Run run = json_byte_literals::take_comma_terminated(p_, end_, out, out_end);
            out = run.bytes;
            p_ = run.text;
            const bool full = out == out_end;
            bytes.resize(static_cast<std::size_t>(out - bytes.data()));
            if (!full) return;
        }
    }

    // The leading run of byte literals of an array whose first element p_ is at. When the run is
    // the whole array and long enough, value becomes its binary form and done is set; otherwise
    // the run is turned into ordinary elements and p_ is left at the first element not read, for
    // the ordinary loop to go on with.
    bool parse_byte_run(Value& value, json::array_t*& items, bool& done) {
        std::vector<std::uint8_t> bytes;
        for (;;) {
            take_plain_byte_literals(bytes);
            skip_whitespace();
            std::uint8_t b = 0;
            if (!byte_literal(b)) break;
            bytes.push_back(b);
            const Separator next = after_element(']', kJsonEofList, kJsonExpectedCommaBracket);
            if (next == Separator::failed) return false;
            if (next == Separator::closed) {
                done = true;
                break;
            }
        }
        if (done && bytes.size() >= compact_from_) {
            // Room reserved for text that held more than the run gives back what it will not use.
            if (bytes.capacity() - bytes.size() > bytes.size() / 8 + 65536) bytes.shrink_to_fit();
            value = json::binary(std::move(bytes));
            items = nullptr;
            return true;
        }
        items->reserve(bytes.size() + (done ? 0 : 1));
        for (const std::uint8_t b : bytes) items->emplace_back(static_cast<std::uint64_t>(b));
        return true;
    }

    bool parse_object(Value& value, Order& order) {
        if (!enter(p_)) return false;
        ++p_;
        json::object_t* members = nullptr;
        if constexpr (BuildValue) {
            value = json(json::value_t::object);
            members = value.template get_ptr<json::object_t*>();
        }
        // The members' keys and nodes are gathered first (in a buffer reused by every object at
        // this depth) so that an object of scalars shaped like an earlier one costs no node.
        MemberScratch* scratch = nullptr;
        std::size_t count = 0;
        bool all_leaves = true;
        if constexpr (BuildOrder) {
            while (scratch_.size() <= depth_) scratch_.emplace_back();
            scratch = &scratch_[depth_];
        }
        skip_whitespace();
        if (p_ == end_) return fail_eof(kJsonEofObject);
        if (*p_ == '}') {
            ++p_;
        } else {
            for (;;) {
                skip_whitespace();
                if (p_ == end_) return fail_eof(kJsonEofObject);
                if (*p_ != '"') return fail(kJsonKeyMustBeString, p_);
                if constexpr (BuildOrder) {
                    if (count == scratch->keys.size()) {
                        scratch->keys.emplace_back();
                        scratch->children.emplace_back();
                    }
                    std::string& key = scratch->keys[count];
                    key.clear();
                    if (!parse_string<true>(&key)) return false;
                    if (!parse_colon()) return false;
                    OrderNodePtr& member_order = scratch->children[count];
                    if constexpr (BuildValue) {
                        if (!parse_member_value(*members, std::string(key), member_order)) return false;
                    } else {
                        Value member{};
                        if (!parse_value(member, member_order)) return false;
                    }
                    if (member_order != *leaf_) all_leaves = false;
                    ++count;
                } else if constexpr (BuildValue) {
                    std::string key;
                    if (!parse_string<true>(&key)) return false;
                    if (!parse_colon()) return false;
                    Order member_order{};
                    if (!parse_member_value(*members, std::move(key), member_order)) return false;
                } else {
                    if (!parse_string<false>(nullptr)) return false;
                    if (!parse_colon()) return false;
                    Order member_order{};
                    Value member{};
                    if (!parse_value(member, member_order)) return false;
                }
                const Separator next = after_element('}', kJsonEofObject, kJsonExpectedCommaBrace);
                if (next == Separator::failed) return false;
                if (next == Separator::closed) break;
            }
        }
        if constexpr (BuildOrder) order = finish_object(*scratch, count, all_leaves);
        (void)members;
        (void)scratch;
        (void)count;
        (void)all_leaves;
        --depth_;
        return true;
    }

    bool parse_colon() {
        skip_whitespace();
        if (p_ == end_) return fail_eof(kJsonEofObject);
        if (*p_ != ':') return fail(kJsonExpectedColon, p_);
        ++p_;
        return true;
    }

    // Parses straight into the member's slot; a repeated key starts again from null so the last
    // occurrence wins.
    bool parse_member_value(json::object_t& members, std::string&& key, Order& member_order) {
        auto [it, inserted] = members.try_emplace(std::move(key));
        if (!inserted) {
            if (refuse_repeated_keys_) return fail(kJsonRepeatedKey, p_);
            if constexpr (JudgeForm) writer_form_ = false;
            it->second = json();
        }
        return parse_value(it->second, member_order);
    }

    OrderNodePtr finish_object(MemberScratch& scratch, std::size_t count, bool all_leaves) {
        if (all_leaves) {
            for (const OrderNodePtr& shape : object_shapes_) {
                if (shape && same_keys(*shape, scratch, count)) return shape;
            }
        }
        // An object of a few members whose nodes are those of an earlier one with the same keys in
        // the same order shares that one's node.
        std::size_t set = kNoShapeSet;
        if (!all_leaves && count <= kSharedChildren) {
            std::size_t hash = kObjectShapeSeed;
            for (std::size_t i = 0; i < count; ++i) {
                hash = mix_shape(hash, std::hash<std::string_view>{}(scratch.keys[i]));
                hash = mix_shape(hash, scratch.children[i].get());
            }
            set = shape_set(hash);
            for (std::size_t way = 0; way < kSharedShapeWays; ++way) {
                const OrderNodePtr& held = shared_shapes_[set + way];
                if (held && held->is_object() && same_keys(*held, scratch, count) &&
                    same_children(*held, scratch.children.data(), count)) {
                    return held;
                }
            }
        }
        auto node = std::make_shared<OrderNode>(OrderNode::object());
        for (std::size_t i = 0; i < count; ++i) node->put(std::move(scratch.keys[i]), std::move(scratch.children[i]));
        // Only objects without repeated keys are offered for sharing: their key lists are what
        // same_keys compares against.
        if (node->size() == count) {
            if (all_leaves) {
                object_shapes_[next_object_shape_] = node;
                next_object_shape_ = (next_object_shape_ + 1) % object_shapes_.size();
            } else if (set != kNoShapeSet) {
                keep_shape(set, node);
            }
        }
        return node;
    }

    static bool same_children(const OrderNode& shape, const OrderNodePtr* children, std::size_t count) {
        if (shape.size() != count) return false;
        for (std::size_t i = 0; i < count; ++i) {
            if (shape.child_ptr_at(i) != children[i]) return false;
        }
        return true;
    }

    static std::size_t mix_shape(std::size_t hash, std::size_t part) {
        return hash ^ (part + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
    }
    static std::size_t mix_shape(std::size_t hash, const OrderNode* child) {
        return mix_shape(hash, static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(child) >> 4));
    }

    // The first of the table's places for a container of this hash (the table is made at the first
    // container looked up). The hash mixes the children's addresses, so which containers meet in
    // one place changes from run to run: with one place per hash, two levels of one deep chain met
    // in most runs, and every chain after it then built its own nodes from that level up. Several
    // places per hash make such a meeting rare enough that a chain's levels all stay.
    std::size_t shape_set(std::size_t hash) {
        if (shared_shapes_.empty()) shared_shapes_.resize(kSharedShapeSlots);
        return ((hash ^ (hash >> 29)) & (kSharedShapeSlots / kSharedShapeWays - 1)) * kSharedShapeWays;
    }
    // A new node takes a free place of its set, else the one the set filled longest ago. A set
    // holds its nodes newest first, which the lookups try first: free places are taken from the
    // last backwards, and a full set moves every node one place on, dropping the last.
    void keep_shape(std::size_t set, const OrderNodePtr& node) {
        for (std::size_t way = kSharedShapeWays; way-- > 0;) {
            if (!shared_shapes_[set + way]) {
                shared_shapes_[set + way] = node;
                return;
            }
        }
        for (std::size_t way = kSharedShapeWays - 1; way > 0; --way) shared_shapes_[set + way] = std::move(shared_shapes_[set + way - 1]);
        shared_shapes_[set] = node;
    }

    static bool same_keys(const OrderNode& shape, const MemberScratch& scratch, std::size_t count) {
        if (shape.size() != count) return false;
        for (std::size_t i = 0; i < count; ++i) {
            if (shape.key_at(i) != scratch.keys[i]) return false;
        }
        return true;
    }

    // p_ is at the opening quote. Keep: unescape into *out (which starts empty).
    // Kept out of line, as the compiler has it with one instantiation of the reader: the reader that
    // judges the writer's form must not change how the others are built.
    template <bool Keep>
    [[gnu::noinline]] bool parse_string(std::string* out) {
        ++p_;
        const char* run = p_;
        for (;;) {
            p_ = skip_plain_string_bytes(p_, end_);
            if (p_ == end_) return fail_eof(kJsonEofString);
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                if constexpr (Keep) out->append(run, static_cast<std::size_t>(p_ - run));
                ++p_;
                return true;
            }
            if (c == '\\') {
                if constexpr (Keep) out->append(run, static_cast<std::size_t>(p_ - run));
                if (!parse_escape<Keep>(out)) return false;
                run = p_;
                continue;
            }
            if (c < 0x20) return fail(kJsonControlCharacter, p_);
            const int len = utf8_lead_length(p_, end_);
            if (len < 0) return fail_eof(kJsonEofString);
            if (len == 0) return fail(kJsonInvalidUtf8, p_);
            p_ += len;
        }
    }

    // Reads the four hex digits after "\u" starting at p_.
    bool read_hex4(std::uint32_t& unit) {
        if (end_ - p_ < 4) {
            for (const char* q = p_; q < end_; ++q) {
                if (hex_digit_value(*q) < 0) return fail(kJsonInvalidEscape, q);
            }
            return fail_eof(kJsonEofString);
        }
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex_digit_value(p_[i]);
            if (h < 0) return fail(kJsonInvalidEscape, p_ + i);
            unit = (unit << 4) | static_cast<std::uint32_t>(h);
        }
        p_ += 4;
        return true;
    }

    // p_ is at the backslash.
    template <bool Keep>
    bool parse_escape(std::string* out) {
        const char* escape_start = p_;
        // The writer writes a few escapes as the text may have them, but telling those apart is not
        // worth it: any escape counts against.
        if constexpr (JudgeForm) writer_form_ = false;
        ++p_;
        if (p_ == end_) return fail_eof(kJsonEofString);
        char replacement;
        switch (*p_) {
            case '"': replacement = '"'; break;
            case '\\': replacement = '\\'; break;
            case '/': replacement = '/'; break;
            case 'b': replacement = '\b'; break;
            case 'f': replacement = '\f'; break;
            case 'n': replacement = '\n'; break;
            case 'r': replacement = '\r'; break;
            case 't': replacement = '\t'; break;
            case 'u': {
                ++p_;
                std::uint32_t unit = 0;
                if (!read_hex4(unit)) return false;
                std::uint32_t cp = unit;
                if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(kJsonInvalidCodePoint, escape_start);
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // A leading surrogate must be followed at once by an escaped trailing one.
                    if (p_ == end_) return fail_eof(kJsonEofString);
                    if (*p_ != '\\') return fail(kJsonUnexpectedEndOfHexEscape, p_);
                    if (p_ + 1 == end_) return fail_eof(kJsonEofString);
                    if (p_[1] != 'u') return fail(kJsonUnexpectedEndOfHexEscape, p_);
                    const char* second = p_;
                    p_ += 2;
                    std::uint32_t low = 0;
                    if (!read_hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail(kJsonLoneLeadingSurrogate, second);
                    cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                if constexpr (Keep) append_utf8(*out, cp);
                return true;
            }
            default:
                return fail(kJsonInvalidEscape, p_);
        }
        if constexpr (Keep) out->push_back(replacement);
        ++p_;
        return true;
    }

    // p_ is at '-' or a digit.
    bool parse_number(Value& value) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) {
            ++p_;
            if (p_ == end_) return fail_eof(kJsonEofValue);
        }
        const char* int_start = p_;
        std::uint64_t magnitude = 0;
        bool fits = true;
        if (*p_ == '0') {
            ++p_;
            if (p_ < end_ && is_digit(*p_)) return fail(kJsonInvalidNumber, p_);
        } else if (is_digit(*p_)) {
            while (p_ < end_ && is_digit(*p_)) {
                const auto d = static_cast<std::uint64_t>(*p_ - '0');
                if (magnitude > (UINT64_MAX - d) / 10) fits = false;
                else magnitude = magnitude * 10 + d;
                ++p_;
            }
        } else {
            return fail(kJsonInvalidNumber, p_);
        }
        const char* int_end = p_;
        const char* frac_start = p_;
        const char* frac_end = p_;
        bool is_float = false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_) return fail_eof(kJsonEofValue);
            if (!is_digit(*p_)) return fail(kJsonInvalidNumber, p_);
            frac_start = p_;
            while (p_ < end_ && is_digit(*p_)) ++p_;
            frac_end = p_;
            is_float = true;
        }
        const char* exp_digits = nullptr;
        const char* exp_end = nullptr;
        bool exp_negative = false;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
                exp_negative = *p_ == '-';
                ++p_;
            }
            if (p_ == end_) return fail_eof(kJsonEofValue);
            if (!is_digit(*p_)) return fail(kJsonInvalidNumber, p_);
            exp_digits = p_;
            while (p_ < end_ && is_digit(*p_)) ++p_;
            exp_end = p_;
            is_float = true;
        }

        // Integers read as integers pass the plain rule whenever they are in the writer's form.
        bool plain_form = true;
        if constexpr (JudgeForm) {
            plain_form = !writer_form_ || writer_number_form(negative, magnitude, fits, int_start, int_end, frac_start,
                                                             frac_end, exp_digits != nullptr);
        }
        if (!is_float && fits) {
            if (!negative) {
                if constexpr (BuildValue) value = json(static_cast<std::uint64_t>(magnitude));
                return true;
            }
            if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
                if constexpr (BuildValue) value = json(static_cast<std::int64_t>(0 - magnitude));
                return true;
            }
            // "-0" and negative integers beyond 64 bits are floats.
        }
        double d = 0.0;
        const auto result = std::from_chars(start, p_, d);
        if (result.ec == std::errc::result_out_of_range) {
            // Out of range is either overflow or underflow; the decimal magnitude tells which.
            if (decimal_exponent(int_start, int_end, frac_start, frac_end, exp_digits, exp_end, exp_negative) > 0) {
                return fail(kJsonNumberOutOfRange, start);
            }
            d = negative ? -0.0 : 0.0;
        } else if (result.ec != std::errc() || result.ptr != p_) {
            return fail(kJsonInvalidNumber, start);
        }
        if constexpr (JudgeForm) {
            if (!plain_form && !writer_float_text(d, start, p_)) writer_form_ = false;
        }
        if constexpr (BuildValue) value = json(d);
        return true;
    }

    // Whether the writer writes d as the text [from, to): judged by writing it, and remembered by
    // bit pattern (a layout repeats its rows' and columns' coordinates, and a stone's home is its
    // centre), for the numbers the plain rule above cannot judge (16 or 17 digits, exponents).
    bool writer_float_text(double d, const char* from, const char* to) {
        char scratch[kJsonDoubleTextRoom];
        return float_texts_.text_of(d, scratch) == std::string_view(from, static_cast<std::size_t>(to - from));
    }

    // Whether the writer certainly writes the number read from this text as the text itself (false:
    // not known, for a float): an integer of 64 bits (not "-0", which reads as a float), or a plain
    // decimal of at most 15 significant
    // digits whose form is the writer's one for its magnitude (no exponent, the point within 5
    // places of the first digit or after the integer digits, no trailing zero but in "d.0"). A
    // decimal of at most 15 significant digits is the one such decimal that reads as its double, so
    // the shortest digits that read back as it are its own.
    static bool writer_number_form(bool negative, std::uint64_t magnitude, bool fits, const char* int_start,
                                   const char* int_end, const char* frac_start, const char* frac_end,
                                   bool exponent) {
        if (exponent) return false;
        const auto int_digits = int_end - int_start;
        const auto frac_digits = frac_end - frac_start;
        if (frac_digits == 0) return fits && (!negative || (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)));
        const bool zero_int = int_digits == 1 && *int_start == '0';
        if (frac_digits == 1 && *frac_start == '0') return zero_int ? !negative : int_digits <= 15;
        if (frac_end[-1] == '0') return false;
        if (!zero_int) return int_digits + frac_digits <= 15;
        const auto zeros = std::find_if(frac_start, frac_end, [](char c) { return c != '0'; }) - frac_start;
        return zeros <= 4 && frac_digits - zeros <= 15;
    }

    // The power of ten of the leading non-zero digit (saturated); only called for a non-zero
    // number whose double is out of range, so the sign of the result is all that matters.
    static std::int64_t decimal_exponent(const char* int_start, const char* int_end, const char* frac_start,
                                         const char* frac_end, const char* exp_digits, const char* exp_end,
                                         bool exp_negative) {
        constexpr std::int64_t cap = std::int64_t{1} << 52;
        std::int64_t exponent = 0;
        if (exp_digits != nullptr) {
            for (const char* q = exp_digits; q < exp_end; ++q) {
                exponent = std::min(cap, exponent * 10 + (*q - '0'));
            }
            if (exp_negative) exponent = -exponent;
        }
        const char* first = std::find_if(int_start, int_end, [](char c) { return c != '0'; });
        if (first != int_end) return exponent + (int_end - first - 1);
        first = std::find_if(frac_start, frac_end, [](char c) { return c != '0'; });
        return exponent - (first - frac_start + 1);
    }

    bool writer_form_ = JudgeForm;
    // The one shared leaf node, looked up once: every scalar's order is it.
    const OrderNodePtr* leaf_ = &OrderNode::shared_leaf();
    const char* begin_;
    const char* p_;
    const char* end_;
    unsigned max_depth_;
    bool refuse_repeated_keys_;
    // Least length of an array kept in binary form; 0: never.
    std::size_t compact_from_;
    unsigned depth_ = 0;
    Failure failure_;
    JsonDoubleTextMemo float_texts_;  // its table made at the first number the plain rule cannot judge

    // Per depth, the keys and nodes of the object being read (a deque: deeper levels are added
    // without moving the buffers of the levels above).
    std::deque<MemberScratch> scratch_;
    // Order nodes of scalar-only objects and short scalar-only arrays, shared between all
    // objects and arrays of the same shape: a project's tens of thousands of stones then hold
    // one order node instead of one each. Sharing is safe because nodes are copied on write.
    std::array<OrderNodePtr, 16> object_shapes_{};
    std::size_t next_object_shape_ = 0;
    std::array<OrderNodePtr, 17> array_shapes_{};
    // Order nodes of containers of at most kSharedChildren members or elements that are not all
    // scalars, by a hash of their keys and their children's nodes (a few per place, the latest
    // kept): nested containers of one shape, however deep, then hold one node per level instead
    // of one per container.
    static constexpr std::size_t kSharedChildren = 16;
    static constexpr std::size_t kSharedShapeSlots = 4096;
    static constexpr std::size_t kSharedShapeWays = 8;
    static constexpr std::size_t kNoShapeSet = SIZE_MAX;
    static constexpr std::size_t kArrayShapeSeed = 0x51ed270b27a1f0c3ULL;
    static constexpr std::size_t kObjectShapeSeed = 0x2545f4914f6cdd1dULL;
    std::vector<OrderNodePtr> shared_shapes_;
};

// Whether the value of the text need not be built (JsonReadOptions::build_object_root_only): it is
// not an object.
bool root_left_unbuilt(std::string_view text, const JsonReadOptions& options) {
    if (!options.build_object_root_only || options.refuse_repeated_keys) return false;
    const auto first = text.find_first_not_of(" \t\r\n");
    return first == std::string_view::npos || text[first] != '{';
}

// Checks the whole text as the building readers do, building nothing.
bool check_unbuilt_document(std::string_view text, const JsonReadOptions& options, Failure& failure) {
    Reader<false, false> reader(text, options);
    Nothing value;
    Nothing order;
    if (reader.parse_document(value, order)) return true;
    failure = reader.failure();
    return false;
}

JsonReadError out_of_memory() {
    JsonReadError e;
    e.message = kJsonOutOfMemory;
    e.line = 1;
    e.column = 0;
    return e;
}

}  // namespace

std::expected<nlohmann::json, JsonReadError> read_json(std::string_view text, JsonReadOptions options) {
    // What was read before a failure is released here: freed by its destructor, it would take
    // memory once more (and, after running out of it, end the program).
    json value;
    try {
        if (root_left_unbuilt(text, options)) {
            Failure failure;
            if (!check_unbuilt_document(text, options, failure)) return std::unexpected(locate(text, failure));
            return json();
        }
        Reader<true, false> reader(text, options);
        Nothing order;
        if (!reader.parse_document(value, order)) {
            release_json_value(value);
            return std::unexpected(locate(text, reader.failure()));
        }
        return value;
    } catch (const std::bad_alloc&) {
        release_json_value(value);
        return std::unexpected(out_of_memory());
    }
}

std::expected<std::size_t, JsonReadError> read_json_value_at(std::string_view text, std::size_t offset,
                                                             unsigned open_depth, nlohmann::json& value,
                                                             JsonReadOptions options) {
    try {
        Reader<true, false> reader(text, options);
        std::size_t end = 0;
        if (!reader.parse_value_at(offset, open_depth, value, end)) return std::unexpected(locate(text, reader.failure()));
        return end;
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
}

std::expected<std::size_t, JsonReadError> skip_json_value_at(std::string_view text, std::size_t offset,
                                                             unsigned open_depth, JsonReadOptions options) {
    try {
        Reader<false, false> reader(text, options);
        Nothing value;
        std::size_t end = 0;
        if (!reader.parse_value_at(offset, open_depth, value, end)) return std::unexpected(locate(text, reader.failure()));
        return end;
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
}

JsonReadError locate_json_failure(std::string_view text, std::string message, std::size_t offset, bool at_end) {
    Failure f;
    f.message = "";
    f.offset = offset;
    f.at_end = at_end;
    JsonReadError e = locate(text, f);
    e.message = std::move(message);
    return e;
}

namespace {

// Whether a value may hold a byte array: one itself, or an array or object. The scalars that make
// up most of a copied list (a stone's centre and colour) are passed over without a call each.
[[gnu::always_inline]] inline bool holds_bytes_or_more(const json& v) { return v.is_structured() || v.is_binary(); }

void expand_byte_arrays_in_place(json& v) {
    switch (v.type()) {
        case json::value_t::binary: {
            const auto& bytes = *v.get_ptr<const json::binary_t*>();
            json::array_t items;
            items.reserve(bytes.size());
            for (const std::uint8_t b : bytes) items.emplace_back(static_cast<std::uint64_t>(b));
            v = json(std::move(items));
            return;
        }
        case json::value_t::array:
            for (json& e : *v.get_ptr<json::array_t*>()) {
                if (holds_bytes_or_more(e)) expand_byte_arrays_in_place(e);
            }
            return;
        case json::value_t::object:
            for (auto& [key, member] : *v.get_ptr<json::object_t*>()) {
                if (holds_bytes_or_more(member)) expand_byte_arrays_in_place(member);
            }
            return;
        default:
            return;
    }
}

}  // namespace

void release_json_value(nlohmann::json& v) {
    if (auto* items = v.get_ptr<json::array_t*>()) {
        while (!items->empty()) {
            if (items->back().is_structured()) release_json_value(items->back());
            items->pop_back();
        }
    } else if (auto* members = v.get_ptr<json::object_t*>()) {
        for (auto it = members->begin(); it != members->end(); it = members->erase(it)) {
            if (it->second.is_structured()) release_json_value(it->second);
        }
    }
    v = nullptr;
}

nlohmann::json expand_byte_arrays(const nlohmann::json& v) {
    // One whole copy (objects copy their trees as they stand, without inserting member by member),
    // then the byte arrays are swapped for their numbers where they lie.
    json out = v;
    expand_byte_arrays_in_place(out);
    return out;
}

namespace {

// No compact byte array in v, and no array or object nested more than `levels` deep (v itself
// counts as the first level).
bool plain_within(const json& v, std::size_t levels) {
    if (v.is_binary()) return false;
    if (!v.is_structured()) return true;
    if (levels == 0) return false;
    // The containers are walked directly: a project's stones are tens of thousands of objects, and
    // the library's generic iterator costs more than the test of each member.
    const auto nested_plain = [levels](const json& e) {
        return !(e.is_structured() || e.is_binary()) || plain_within(e, levels - 1);
    };
    if (const auto* elements = v.get_ptr<const json::array_t*>()) {
        for (const json& e : *elements) {
            if (!nested_plain(e)) return false;
        }
        return true;
    }
    for (const auto& [key, e] : *v.get_ptr<const json::object_t*>()) {
        if (!nested_plain(e)) return false;
    }
    return true;
}

// The same walk, with a long array met within the first `spread` levels of containers (the stones
// of a layout, of a body or of a result) asked in ranges by workers. An array at `plain_records`
// holds objects of scalars only: plain within two levels or more.
bool plain_within_in_ranges(const json& v, std::size_t levels, unsigned spread, const void* plain_records = nullptr) {
    constexpr std::size_t kElementsPerWorker = 4096;
    if (spread == 0 || !v.is_structured() || levels == 0) return plain_within(v, levels);
    if (const auto* elements = v.get_ptr<const json::array_t*>()) {
        if (plain_records != nullptr && elements == plain_records && levels >= 2) return true;
        if (item_workers(elements->size(), kElementsPerWorker) <= 1) return plain_within(v, levels);
        return !any_in_item_ranges(elements->size(), kElementsPerWorker,
                                   [&](std::size_t i) { return !plain_within(v[i], levels - 1); });
    }
    for (const auto& [key, e] : *v.get_ptr<const json::object_t*>()) {
        if (!plain_within_in_ranges(e, levels - 1, spread - 1, plain_records)) return false;
    }
    return true;
}

constexpr unsigned kSpreadLevels = 3;

}  // namespace

bool contains_byte_array(const json& v) { return !plain_within_in_ranges(v, SIZE_MAX, kSpreadLevels); }

bool contains_byte_array_in_one_walk(const json& v) { return !plain_within(v, SIZE_MAX); }

bool reads_back_alike(const json& v, unsigned max_depth) { return plain_within_in_ranges(v, max_depth, kSpreadLevels); }

bool reads_back_alike(const json& v, unsigned max_depth, const void* plain_records) {
    return plain_within_in_ranges(v, max_depth, kSpreadLevels, plain_records);
}

std::expected<void, JsonReadError> read_json_with_order(std::string_view text, nlohmann::json& value,
                                                        ProjectOrderTree& order, JsonReadOptions options,
                                                        bool* writer_form) {
    try {
        if (root_left_unbuilt(text, options)) {
            Failure failure;
            if (!check_unbuilt_document(text, options, failure)) return std::unexpected(locate(text, failure));
            value = json();
            order = OrderNode();
            if (writer_form != nullptr) *writer_form = false;
            return {};
        }
        OrderNodePtr root;
        if (writer_form == nullptr) {
            Reader<true, true> reader(text, options);
            if (!reader.parse_document(value, root)) {
                release_json_value(value);
                return std::unexpected(locate(text, reader.failure()));
            }
            order = reader.take_root(root);
            return {};
        }
        Reader<true, true, true> reader(text, options);
        if (!reader.parse_document(value, root)) {
            release_json_value(value);
            return std::unexpected(locate(text, reader.failure()));
        }
        order = reader.take_root(root);
        *writer_form = reader.writer_form();
        return {};
    } catch (const std::bad_alloc&) {
        release_json_value(value);
        return std::unexpected(out_of_memory());
    }
}

std::expected<ProjectOrderTree, std::string> parse_project_order_tree(std::string_view text) {
    try {
        Reader<false, true> reader(text, JsonReadOptions{});
        Nothing value;
        OrderNodePtr root;
        if (reader.parse_document(value, root)) return reader.take_root(root);
    } catch (const std::bad_alloc&) {
    }
    return std::unexpected(std::string("Invalid native project order tree"));
}

}  // namespace corv
