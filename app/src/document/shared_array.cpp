#include "document/shared_array.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_equal.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/scoped_workers.hpp"
#include "document/document_sessions.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr std::string_view kEncodingFailed = "Native ordered project encoding failed";

const json::array_t* array_of(const json& value) { return value.get_ptr<const json::array_t*>(); }

// The templates of an array written with `array_order` (none at all when it is no array node),
// viewed where the node holds them.
std::span<const OrderNodePtr> element_orders(const OrderNode* array_order) {
    if (array_order == nullptr || !array_order->is_array()) return {};
    auto children = point_order_array(*array_order);
    return children ? *children : std::span<const OrderNodePtr>{};
}

// The template of element i among an array's templates `held` (none past their end), compared as
// the node's own pointer: a copy would touch its shared count, an atomic step for every element of
// the document's text.
const OrderNode* element_order(std::span<const OrderNodePtr> held, std::size_t i) {
    return i < held.size() ? held[i].get() : nullptr;
}

// Whether the chunk's texts were written with the templates `held` has from `first` on.
bool chunk_templates_hold(const ArrayChunk& chunk, std::span<const OrderNodePtr> held, std::size_t first) {
    if (chunk.orders.size() == 1) {
        const OrderNode* const one = chunk.orders.front().get();
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            if (element_order(held, first + i) != one) return false;
        }
        return true;
    }
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (element_order(held, first + i) != chunk.orders[i].get()) return false;
    }
    return true;
}

// Fewer chunks than this per worker are written on the calling thread: a chunk of stones is a few
// hundred thousand instructions, and waking a worker costs about as much as one.
constexpr std::size_t kChunksPerWorker = 4;

// Chunks of elements [from, to) of `items`, templates from `array_order` at the same indices. The
// chunks are cut where a serial pass cuts them and each is written alone, so workers writing ranges
// of them give the same chunks; the first failing chunk's sentence answers. Chunk k takes the text
// written[k] where `written` has one entry for each chunk and that one is not empty; only the
// others are written here.
std::expected<void, std::string> push_new_chunks(SharedJsonArray& out, const json::array_t& items, std::size_t from,
                                                 std::size_t to, const OrderNode* array_order,
                                                 std::span<std::string> written = {},
                                                 std::span<const std::size_t> written_escapes = {}) {
    if (to <= from) return {};
    const std::size_t count = (to - from + kSharedArrayChunkElements - 1) / kSharedArrayChunkElements;
    std::vector<std::expected<ArrayChunkPtr, std::string>> chunks(count);
    // Copied from where the node holds them (none past its end): a chunk of stones is a hundred
    // and more, and a lookup of each would cost as much as the copy.
    const std::span<const OrderNodePtr> held = element_orders(array_order);
    const auto orders_of = [&](std::size_t start, std::size_t end) {
        std::vector<OrderNodePtr> orders;
        orders.reserve(end - start);
        const std::size_t held_end = std::clamp(held.size(), start, end);
        orders.insert(orders.end(), held.begin() + static_cast<std::ptrdiff_t>(start),
                      held.begin() + static_cast<std::ptrdiff_t>(held_end));
        orders.resize(end - start);
        return orders;
    };
    // A chunk taking a text written before holds its templates once when they are all one node.
    const auto taken_orders_of = [&](std::size_t start, std::size_t end) {
        if (end <= held.size()) {
            const OrderNode* const one = held[start].get();
            std::size_t i = start + 1;
            while (i < end && held[i].get() == one) ++i;
            if (i == end) return std::vector<OrderNodePtr>{held[start]};
        }
        return orders_of(start, end);
    };
    if (written.size() != count) written = {};
    if (written_escapes.size() != written.size()) written_escapes = {};
    std::size_t to_write = count;
    if (!written.empty()) {
        to_write = 0;
        for (std::size_t k = 0; k < count; ++k) {
            if (written[k].empty()) {
                ++to_write;
                continue;
            }
            const std::size_t start = from + k * kSharedArrayChunkElements;
            auto chunk = std::make_shared<ArrayChunk>();
            chunk->text = std::move(written[k]);
            chunk->escapes = written_escapes.empty() ? json_string_escape_bytes(chunk->text) : written_escapes[k];
            const std::size_t end = std::min(to, start + kSharedArrayChunkElements);
            chunk->orders = taken_orders_of(start, end);
            chunk->elements = end - start;
            chunks[k] = std::move(chunk);
        }
    }
    if (to_write != 0) run_in_item_ranges(count, kChunksPerWorker, [&](ItemRange range) {
        // The elements of a layout are alike: each chunk's text is given about its predecessor's
        // length at once, instead of growing by doublings, each a new block of a worker's heap.
        std::size_t last_text = 0;
        for (std::size_t k = range.begin; k < range.end; ++k) {
            if (*chunks[k] != nullptr) continue;  // taken above
            const std::size_t start = from + k * kSharedArrayChunkElements;
            const std::size_t end = std::min(to, start + kSharedArrayChunkElements);
            chunks[k] = make_array_chunk(std::span<const json>(items.data() + start, end - start), orders_of(start, end),
                                         last_text + last_text / 8);
            if (!chunks[k]) return;  // nothing after it is pushed
            last_text = (*chunks[k])->text.size();
        }
    });
    for (auto& chunk : chunks) {
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        out.push_chunk(std::move(*chunk));
    }
    return {};
}

// How many chunks two arrays share at their start and (not overlapping it) at their end.
struct SharedEnds {
    std::size_t head_chunks = 0, head_elements = 0;
    std::size_t tail_chunks = 0, tail_elements = 0;
};

SharedEnds shared_ends(const SharedJsonArray& a, const SharedJsonArray& b) {
    SharedEnds ends;
    const auto ca = a.chunks();
    const auto cb = b.chunks();
    const std::size_t limit = std::min(ca.size(), cb.size());
    while (ends.head_chunks < limit && ca[ends.head_chunks] == cb[ends.head_chunks]) {
        ends.head_elements += ca[ends.head_chunks]->size();
        ++ends.head_chunks;
    }
    while (ends.head_chunks + ends.tail_chunks < limit &&
           ca[ca.size() - 1 - ends.tail_chunks] == cb[cb.size() - 1 - ends.tail_chunks]) {
        ends.tail_elements += ca[ca.size() - 1 - ends.tail_chunks]->size();
        ++ends.tail_chunks;
    }
    return ends;
}

}  // namespace

std::size_t SharedJsonArray::text_size() const {
    // "[" and "]", the chunk texts, and a comma between chunks.
    return 2 + chunk_text_bytes_ + (chunks_.empty() ? 0 : chunks_.size() - 1);
}

void SharedJsonArray::push_chunk(ArrayChunkPtr chunk) {
    if (!chunk || chunk->size() == 0) return;
    size_ += chunk->size();
    chunk_text_bytes_ += chunk->text.size();
    chunks_.push_back(std::move(chunk));
}

std::expected<ArrayChunkPtr, std::string> make_array_chunk(std::span<const json> items,
                                                           std::vector<OrderNodePtr> orders, std::size_t text_room) {
    auto chunk = std::make_shared<ArrayChunk>();
    chunk->text.reserve(text_room);
    if (!append_ordered_project_json_items(chunk->text, items, orders)) return fail(kEncodingFailed);
    chunk->escapes = json_string_escape_bytes(chunk->text);
    orders.resize(items.size());
    chunk->orders = std::move(orders);
    chunk->elements = items.size();
    return chunk;
}

std::expected<SharedJsonArray, std::string> share_json_array(const json& array, const OrderNode* array_order) {
    return share_json_array(array, array_order, {});
}

std::expected<SharedJsonArray, std::string> share_json_array(const json& array, const OrderNode* array_order,
                                                             std::span<std::string> written,
                                                             std::span<const std::size_t> written_escapes) {
    const json::array_t* items = array_of(array);
    if (items == nullptr) return fail(kEncodingFailed);
    SharedJsonArray shared;
    if (auto pushed = push_new_chunks(shared, *items, 0, items->size(), array_order, written, written_escapes); !pushed)
        return std::unexpected(std::move(pushed.error()));
    return shared;
}

std::expected<json, std::string> chunk_elements(const ArrayChunk& chunk) {
    std::string text;
    text.reserve(chunk.text.size() + 2);
    text.push_back('[');
    text += chunk.text;
    text.push_back(']');
    auto read = read_json(text);
    if (!read || !read->is_array() || read->size() != chunk.size()) return fail(kDocumentPathCorrupted);
    return std::move(*read);
}

std::expected<SharedJsonArray, std::string> change_shared_elements(const SharedJsonArray& base, const json& flat,
                                                                   std::span<const std::size_t> touched,
                                                                   const ElementChange& change) {
    const json::array_t* items = array_of(flat);
    if (items == nullptr || items->size() != base.size()) return fail(kDocumentPathCorrupted);
    SharedJsonArray out;
    std::size_t first = 0;  // index of the current chunk's first element
    std::size_t next = 0;   // next entry of `touched`
    for (const ArrayChunkPtr& chunk : base.chunks()) {
        const std::size_t end = first + chunk->size();
        if (next >= touched.size() || touched[next] >= end) {
            out.push_chunk(chunk);
            first = end;
            continue;
        }
        std::vector<json> kept;
        std::vector<OrderNodePtr> orders;
        kept.reserve(chunk->size());
        orders.reserve(chunk->size());
        for (std::size_t i = first; i < end; ++i) {
            json element = (*items)[i];
            bool keep = true;
            if (next < touched.size() && touched[next] == i) {
                keep = change(i, element);
                ++next;
            }
            if (!keep) continue;
            kept.push_back(std::move(element));
            orders.push_back(chunk->order_at(i - first));
        }
        if (!kept.empty()) {
            auto rebuilt = make_array_chunk(kept, std::move(orders));
            if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
            out.push_chunk(std::move(*rebuilt));
        }
        first = end;
    }
    return out;
}

std::expected<SharedJsonArray, std::string> share_changed_array(const SharedJsonArray& base, const json& base_flat,
                                                                const json& changed, const OrderNode* changed_order) {
    const json::array_t* old_items = array_of(base_flat);
    const json::array_t* new_items = array_of(changed);
    if (old_items == nullptr || new_items == nullptr || old_items->size() != base.size()) return fail(kEncodingFailed);
    const auto chunks = base.chunks();

    // Equal elements written with the same templates, at the start and at the end.
    const std::size_t n_old = old_items->size(), n_new = new_items->size();
    const std::span<const OrderNodePtr> held = element_orders(changed_order);
    auto same_at = [&](std::size_t old_index, std::size_t new_index, const ArrayChunk& chunk, std::size_t in_chunk) {
        return chunk.order_at(in_chunk).get() == element_order(held, new_index) &&
               json_equal_exact((*old_items)[old_index], (*new_items)[new_index]);
    };

    SharedJsonArray out;
    std::size_t head = 0;  // chunks taken from the start
    std::size_t head_elements = 0;
    for (; head < chunks.size(); ++head) {
        const ArrayChunk& chunk = *chunks[head];
        if (head_elements + chunk.size() > n_new) break;
        bool same = true;
        for (std::size_t k = 0; k < chunk.size() && same; ++k) same = same_at(head_elements + k, head_elements + k, chunk, k);
        if (!same) break;
        out.push_chunk(chunks[head]);
        head_elements += chunk.size();
    }
    std::size_t tail = 0;  // chunks taken from the end
    std::size_t tail_elements = 0;
    for (; head + tail < chunks.size(); ++tail) {
        const ArrayChunk& chunk = *chunks[chunks.size() - 1 - tail];
        if (head_elements + tail_elements + chunk.size() > n_new) break;
        const std::size_t old_first = n_old - tail_elements - chunk.size();
        const std::size_t new_first = n_new - tail_elements - chunk.size();
        bool same = true;
        for (std::size_t k = 0; k < chunk.size() && same; ++k) same = same_at(old_first + k, new_first + k, chunk, k);
        if (!same) break;
        tail_elements += chunk.size();
    }
    if (auto pushed = push_new_chunks(out, *new_items, head_elements, n_new - tail_elements, changed_order); !pushed)
        return std::unexpected(std::move(pushed.error()));
    for (std::size_t t = tail; t > 0; --t) out.push_chunk(chunks[chunks.size() - t]);
    return out;
}

bool order_matches_chunks(const OrderNode* array_order, const SharedJsonArray& shared) {
    if (array_order == nullptr || !array_order->is_array() || array_order->size() != shared.size()) return false;
    const std::span<const OrderNodePtr> held = element_orders(array_order);
    std::size_t first = 0;
    for (const ArrayChunkPtr& chunk : shared.chunks()) {
        if (!chunk_templates_hold(*chunk, held, first)) return false;
        first += chunk->size();
    }
    return true;
}

OrderNodePtr order_from_chunks(const SharedJsonArray& shared) {
    auto node = std::make_shared<OrderNode>(OrderNode::array());
    for (const ArrayChunkPtr& chunk : shared.chunks()) {
        for (std::size_t i = 0; i < chunk->size(); ++i) node->push(chunk->order_at(i));
    }
    return node;
}

bool shared_arrays_equal(const SharedJsonArray& a, const SharedJsonArray& b) {
    if (a.size() != b.size()) return false;
    const SharedEnds ends = shared_ends(a, b);
    if (ends.head_elements + ends.tail_elements == a.size()) return true;
    // Compare what lies between the shared ends element by element.
    auto middle = [&](const SharedJsonArray& s, const SharedEnds& e) -> std::expected<json, std::string> {
        json elements = json::array();
        const auto chunks = s.chunks();
        for (std::size_t i = e.head_chunks; i + e.tail_chunks < chunks.size(); ++i) {
            auto part = chunk_elements(*chunks[i]);
            if (!part) return part;
            for (json& element : *part) elements.push_back(std::move(element));
        }
        return elements;
    };
    auto ma = middle(a, ends);
    auto mb = middle(b, ends);
    return ma && mb && json_equal_exact(*ma, *mb);
}

std::uint64_t shared_array_added_bytes(const SharedJsonArray& mine, const SharedJsonArray& other) {
    std::unordered_set<const ArrayChunk*> theirs;
    theirs.reserve(other.chunks().size());
    for (const ArrayChunkPtr& chunk : other.chunks()) theirs.insert(chunk.get());
    std::uint64_t bytes = 0;
    for (const ArrayChunkPtr& chunk : mine.chunks()) {
        if (!theirs.contains(chunk.get())) bytes += chunk->text.size() + 1;
    }
    return bytes;
}

std::expected<void, std::string> splice_shared_array(json& flat, const SharedJsonArray& from, const SharedJsonArray& to) {
    auto* items = flat.get_ptr<json::array_t*>();
    if (items == nullptr || items->size() != from.size()) return fail(kDocumentPathCorrupted);
    const SharedEnds ends = shared_ends(from, to);
    // Read every new element before the array is touched.
    std::vector<json> incoming;
    incoming.reserve(to.size() - ends.head_elements - ends.tail_elements);
    const auto chunks = to.chunks();
    for (std::size_t i = ends.head_chunks; i + ends.tail_chunks < chunks.size(); ++i) {
        auto part = chunk_elements(*chunks[i]);
        if (!part) return std::unexpected(std::move(part.error()));
        for (json& element : *part) incoming.push_back(std::move(element));
    }
    // A longer array gets its room before the first element is overwritten: the insert below then
    // cannot fail part way (no memory), and nothing after this point can.
    const std::size_t replaced = items->size() - ends.head_elements - ends.tail_elements;
    if (incoming.size() > replaced) {
        // Grown as the insert itself would grow it.
        const std::size_t needed = items->size() + (incoming.size() - replaced);
        if (needed > items->capacity()) items->reserve(std::max(needed, 2 * items->size()));
    }
    const auto first = items->begin() + static_cast<std::ptrdiff_t>(ends.head_elements);
    // Overwrite in place as far as both ranges go, then insert or erase the difference.
    const std::size_t common = std::min(replaced, incoming.size());
    std::move(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(common), first);
    const auto after_common = first + static_cast<std::ptrdiff_t>(common);
    if (incoming.size() > replaced) {
        items->insert(after_common, std::make_move_iterator(incoming.begin() + static_cast<std::ptrdiff_t>(common)),
                      std::make_move_iterator(incoming.end()));
    } else if (replaced > incoming.size()) {
        items->erase(after_common, after_common + static_cast<std::ptrdiff_t>(replaced - incoming.size()));
    }
    return {};
}

std::optional<std::vector<const ArrayChunk*>> held_chunks(const SharedJsonArray& shared, const json& flat,
                                                          const OrderNode* array_order) {
    const json::array_t* items = array_of(flat);
    if (items == nullptr || items->size() != shared.size()) return std::nullopt;
    const std::span<const OrderNodePtr> held = element_orders(array_order);
    std::vector<const ArrayChunk*> chunks;
    chunks.reserve(shared.chunks().size());
    std::size_t first = 0;
    for (const ArrayChunkPtr& chunk : shared.chunks()) {
        if (!chunk_templates_hold(*chunk, held, first)) return std::nullopt;
        chunks.push_back(chunk.get());
        first += chunk->size();
    }
    return chunks;
}

bool append_shared_array_text(std::string& out, const SharedJsonArray& shared, const json& flat,
                              const OrderNode* array_order) {
    const json::array_t* items = array_of(flat);
    if (items == nullptr || items->size() != shared.size()) return false;
    const std::span<const OrderNodePtr> held = element_orders(array_order);
    // When every chunk's templates hold, the text is the chunks' texts, copied by workers where
    // there are many (they were written by other processors: the apply's stamping).
    if (shared.chunks().size() >= 2 * kArrayPartsPerCopy) {
        if (const auto chunks = held_chunks(shared, flat, array_order)) {
            std::vector<std::string_view> texts;
            texts.reserve(chunks->size());
            for (const ArrayChunk* chunk : *chunks) texts.emplace_back(chunk->text);
            append_array_of_parts(out, texts);
            return true;
        }
    }
    out.push_back('[');
    std::size_t first = 0;
    bool first_chunk = true;
    for (const ArrayChunkPtr& chunk : shared.chunks()) {
        if (!first_chunk) out.push_back(',');
        first_chunk = false;
        if (chunk_templates_hold(*chunk, held, first)) {
            out += chunk->text;
        } else {
            for (std::size_t i = 0; i < chunk->size(); ++i) {
                if (i != 0) out.push_back(',');
                if (!append_ordered_project_json(out, (*items)[first + i], element_order(held, first + i)))
                    return false;
            }
        }
        first += chunk->size();
    }
    out.push_back(']');
    return true;
}

}  // namespace corv
