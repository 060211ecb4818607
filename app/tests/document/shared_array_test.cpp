#include "document/shared_array.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {
namespace {

using nlohmann::json;

// An array of stone objects read from text with their keys in the order y, x, color, so that the
// written text depends on the templates.
struct Stones {
    json value;
    ProjectOrderTree order;
};

Stones read_stones(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i != 0) text += ",";
        text += "{\"y\":" + std::to_string(i % 17) + ".5,\"x\":" + std::to_string(i) + ",\"color\":" +
                std::to_string(i % 3) + "}";
    }
    text += "]";
    Stones stones;
    EXPECT_TRUE(read_json_with_order(text, stones.value, stones.order));
    return stones;
}

std::string shared_text(const SharedJsonArray& shared, const json& flat, const OrderNode* order) {
    std::string out;
    EXPECT_TRUE(append_shared_array_text(out, shared, flat, order));
    return out;
}

TEST(SharedArray, ChunksWriteTheArrayAsTheDocumentWriterDoes) {
    // Past 1,024 elements the chunks are written by workers in ranges; from 16 chunks (1,921
    // elements) on, their texts are copied into the array's text by workers, eight chunks at a time.
    for (const int count : {0, 1, 127, 128, 129, 1000, 1025, 1920, 1921, 2048, 2049, 3073, 4173, 20013}) {
        const Stones stones = read_stones(count);
        auto shared = share_json_array(stones.value, &stones.order);
        ASSERT_TRUE(shared) << shared.error();
        EXPECT_EQ(shared->size(), static_cast<std::size_t>(count));
        const std::string expected = *encode_ordered_project_json(stones.value, &stones.order);
        EXPECT_EQ(shared_text(*shared, stones.value, &stones.order), expected) << count;
        EXPECT_EQ(shared->text_size(), expected.size()) << count;
        // The array's text goes after what the document's text holds before it.
        std::string after = "{\"stones\":";
        ASSERT_TRUE(append_shared_array_text(after, *shared, stones.value, &stones.order)) << count;
        EXPECT_EQ(after, "{\"stones\":" + expected) << count;
    }
}

// Chunks written by workers are cut where one pass cuts them, and a text the writer refuses in any
// chunk (the first, one in a later worker's range, the last) fails the whole array.
TEST(SharedArray, LongArraysAreCutAndRefusedAsOnePassCutsThem) {
    const Stones stones = read_stones(4173);
    auto shared = share_json_array(stones.value, &stones.order);
    ASSERT_TRUE(shared) << shared.error();
    ASSERT_EQ(shared->chunks().size(), 33u);
    for (std::size_t k = 0; k < shared->chunks().size(); ++k) {
        const ArrayChunk& chunk = *shared->chunks()[k];
        const std::size_t first = k * kSharedArrayChunkElements;
        ASSERT_EQ(chunk.size(), std::min<std::size_t>(kSharedArrayChunkElements, 4173 - first)) << k;
        EXPECT_EQ(chunk.orders.front(), stones.order.child_ptr_at(first)) << k;
        auto elements = chunk_elements(chunk);
        ASSERT_TRUE(elements) << k;
        EXPECT_TRUE(json_equal_exact((*elements)[0], stones.value[first])) << k;
    }
    for (const std::size_t broken : {std::size_t{0}, std::size_t{2500}, std::size_t{4172}}) {
        Stones spoiled = read_stones(4173);
        spoiled.value[broken]["x"] = std::string("\xff");
        auto refused = share_json_array(spoiled.value, &spoiled.order);
        ASSERT_FALSE(refused) << broken;
        EXPECT_EQ(refused.error(), "Native ordered project encoding failed") << broken;
    }
}

TEST(SharedArray, TextsWrittenWithOtherTemplatesAreWrittenAnew) {
    // Long arrays' chunk texts are copied by workers when every chunk's templates hold.
    for (const int count : {300, 4173}) {
        const Stones stones = read_stones(count);
        auto shared = share_json_array(stones.value, &stones.order);
        ASSERT_TRUE(shared);
        // Without a template every stone's keys come in byte order: no chunk text may be reused.
        EXPECT_EQ(shared_text(*shared, stones.value, nullptr), *encode_ordered_project_json(stones.value, nullptr))
            << count;
        // One element with another template, in the first chunk or far into the array: only its
        // chunk is written anew, with the new template.
        for (const int changed : {5, count - 200}) {
            OrderNode order = OrderNode::array();
            for (int i = 0; i < count; ++i) order.push(i == changed ? nullptr : stones.order.child_ptr_at(i));
            EXPECT_EQ(shared_text(*shared, stones.value, &order), *encode_ordered_project_json(stones.value, &order))
                << count << " " << changed;
        }
        // An order that ends inside a later chunk gives the elements past its end no template, and a
        // node that is no array gives none to any: those chunks are written anew.
        OrderNode shorter = OrderNode::array();
        for (int i = 0; i + 60 < count; ++i) shorter.push(stones.order.child_ptr_at(i));
        const OrderNode leaf;
        const OrderNode object = OrderNode::object();
        for (const OrderNode* other : std::initializer_list<const OrderNode*>{&shorter, &leaf, &object}) {
            EXPECT_EQ(shared_text(*shared, stones.value, other), *encode_ordered_project_json(stones.value, other))
                << count << " " << other->size();
        }
    }
}

TEST(SharedArray, ChangingElementsRebuildsOnlyTheirChunks) {
    const Stones stones = read_stones(1000);
    auto base = share_json_array(stones.value, &stones.order);
    ASSERT_TRUE(base);
    const std::vector<std::size_t> touched{5, 300, 301};
    auto changed = change_shared_elements(*base, stones.value, touched, [](std::size_t index, json& stone) {
        if (index == 300) return false;
        stone["color"] = 2;
        return true;
    });
    ASSERT_TRUE(changed) << changed.error();
    ASSERT_EQ(changed->size(), 999u);
    // Chunks 0 and 2 are rebuilt, the others are the base's own objects.
    for (std::size_t i = 0; i < changed->chunks().size(); ++i) {
        const bool rebuilt = i == 0 || i == 2;
        EXPECT_EQ(changed->chunks()[i] != base->chunks()[i], rebuilt) << i;
    }
    EXPECT_LE(shared_array_added_bytes(*changed, *base),
              base->chunks()[0]->text.size() + base->chunks()[2]->text.size() + 2);

    json expected = stones.value;
    expected[5]["color"] = 2;
    expected[301]["color"] = 2;
    expected.erase(300);
    auto expected_order = std::make_shared<OrderNode>(OrderNode::array());
    for (std::size_t i = 0; i < stones.order.size(); ++i)
        if (i != 300) expected_order->push(stones.order.child_ptr_at(i));

    json spliced = stones.value;
    ASSERT_TRUE(splice_shared_array(spliced, *base, *changed));
    EXPECT_TRUE(json_equal_exact(spliced, expected));
    EXPECT_EQ(shared_text(*changed, spliced, expected_order.get()),
              *encode_ordered_project_json(expected, expected_order.get()));
    EXPECT_FALSE(shared_arrays_equal(*base, *changed));
}

// Random inserts, removals and changes anywhere in the array, shared against the old array: the
// shared form must splice into the old array to give the new one and write the same text.
TEST(SharedArray, RandomChangesShareTheUnchangedEnds) {
    std::mt19937 random(69);
    for (int round = 0; round < 60; ++round) {
        const Stones stones = read_stones(std::uniform_int_distribution<int>(0, 900)(random));
        auto base = share_json_array(stones.value, &stones.order);
        ASSERT_TRUE(base);

        json changed = stones.value;
        auto order = std::make_shared<OrderNode>(stones.order);
        const int steps = std::uniform_int_distribution<int>(0, 4)(random);
        for (int s = 0; s < steps; ++s) {
            const std::size_t n = changed.size();
            const int kind = std::uniform_int_distribution<int>(0, 2)(random);
            const std::size_t at = std::uniform_int_distribution<std::size_t>(0, n)(random);
            if (kind == 0 || n == 0) {  // insert a new stone (no template)
                changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), json{{"x", -1}, {"y", 2.25}, {"color", 0}});
                auto rebuilt = std::make_shared<OrderNode>(OrderNode::array());
                for (std::size_t i = 0; i <= n; ++i) {
                    if (i == at) rebuilt->push(OrderNode::shared_leaf());
                    if (i < n) rebuilt->push(order->child_ptr_at(i));
                }
                order = rebuilt;
            } else if (kind == 1 && at < n) {  // remove
                changed.erase(at);
                auto rebuilt = std::make_shared<OrderNode>(OrderNode::array());
                for (std::size_t i = 0; i < n; ++i)
                    if (i != at) rebuilt->push(order->child_ptr_at(i));
                order = rebuilt;
            } else if (at < n) {  // change a member (an integer where the float was: 1 and 1.0 differ)
                changed[at]["y"] = 1;
            }
        }
        auto shared = share_changed_array(*base, stones.value, changed, order.get());
        ASSERT_TRUE(shared) << shared.error();
        ASSERT_EQ(shared->size(), changed.size());
        EXPECT_EQ(shared_text(*shared, changed, order.get()), *encode_ordered_project_json(changed, order.get())) << round;

        json spliced = stones.value;
        ASSERT_TRUE(splice_shared_array(spliced, *base, *shared));
        EXPECT_TRUE(json_equal_exact(spliced, changed)) << round;
        EXPECT_EQ(shared_arrays_equal(*base, *shared), json_equal_exact(stones.value, changed)) << round;

        // Back again: the old array's chunks splice the new array into the old one.
        ASSERT_TRUE(splice_shared_array(spliced, *shared, *base));
        EXPECT_TRUE(json_equal_exact(spliced, stones.value)) << round;
    }
}

// An undo entry keeps its stones' order only as its chunks' templates: the node rebuilt from them
// must be the very node the array was written with, and any other node must be told apart.
TEST(SharedArray, OrderNodesRebuiltFromChunksAreTheArraysOwn) {
    const Stones stones = read_stones(300);
    auto shared = share_json_array(stones.value, &stones.order);
    ASSERT_TRUE(shared);
    EXPECT_TRUE(order_matches_chunks(&stones.order, *shared));
    const OrderNodePtr rebuilt = order_from_chunks(*shared);
    ASSERT_TRUE(rebuilt->is_array());
    ASSERT_EQ(rebuilt->size(), stones.order.size());
    for (std::size_t i = 0; i < rebuilt->size(); ++i) EXPECT_EQ(rebuilt->child_ptr_at(i), stones.order.child_ptr_at(i));

    // A copy shares its children and still matches; a node with one element's template replaced,
    // one element short, or not an array does not.
    const OrderNode copy = stones.order;
    EXPECT_TRUE(order_matches_chunks(&copy, *shared));
    OrderNode other = OrderNode::array();
    for (std::size_t i = 0; i < stones.order.size(); ++i)
        other.push(i == 200 ? std::make_shared<OrderNode>(*stones.order.child_at(i)) : stones.order.child_ptr_at(i));
    EXPECT_FALSE(order_matches_chunks(&other, *shared));
    OrderNode shorter = OrderNode::array();
    for (std::size_t i = 0; i + 1 < stones.order.size(); ++i) shorter.push(stones.order.child_ptr_at(i));
    EXPECT_FALSE(order_matches_chunks(&shorter, *shared));
    EXPECT_FALSE(order_matches_chunks(nullptr, *shared));
    EXPECT_FALSE(order_matches_chunks(&OrderNode::empty(), *shared));
}

// A layout's records share one order node: a chunk that takes a text written before holds that
// node once when all its elements have it, and must still answer for each element as the node
// that holds one template for each would (element 300 with another template makes its chunk hold
// one each; an order short of the array's end, or with one element's template replaced, does not
// hold; a changed element keeps the shared template; the rebuilt node has the template at every
// place).
TEST(SharedArray, ChunksOfOneTemplateAnswerForEveryElement) {
    constexpr int kCount = 2000;
    const Stones stones = read_stones(kCount);
    const OrderNodePtr one = stones.order.child_ptr_at(0);
    const OrderNodePtr another = std::make_shared<OrderNode>(*one);
    OrderNode layout = OrderNode::array();
    for (int i = 0; i < kCount; ++i) layout.push(i == 300 ? another : one);
    auto first = share_json_array(stones.value, &layout);
    ASSERT_TRUE(first);
    std::vector<std::string> written;
    for (const ArrayChunkPtr& chunk : first->chunks()) written.push_back(chunk->text);
    auto shared = share_json_array(stones.value, &layout, written);
    ASSERT_TRUE(shared);
    ASSERT_EQ(shared->size(), static_cast<std::size_t>(kCount));
    for (std::size_t k = 0; k < shared->chunks().size(); ++k) {
        const ArrayChunk& chunk = *shared->chunks()[k];
        EXPECT_EQ(chunk.text, first->chunks()[k]->text) << k;
        EXPECT_EQ(chunk.size(), std::min<std::size_t>(kSharedArrayChunkElements, kCount - k * kSharedArrayChunkElements));
        for (std::size_t i = 0; i < chunk.size(); ++i)
            ASSERT_EQ(chunk.order_at(i), layout.child_ptr_at(k * kSharedArrayChunkElements + i)) << k << " " << i;
    }
    EXPECT_EQ(shared->chunks()[0]->orders.size(), 1u);
    EXPECT_EQ(shared->chunks()[2]->orders.size(), kSharedArrayChunkElements);  // holds element 300
    EXPECT_TRUE(order_matches_chunks(&layout, *shared));
    const OrderNodePtr rebuilt = order_from_chunks(*shared);
    ASSERT_EQ(rebuilt->size(), layout.size());
    for (std::size_t i = 0; i < rebuilt->size(); ++i) ASSERT_EQ(rebuilt->child_ptr_at(i), layout.child_ptr_at(i)) << i;
    EXPECT_EQ(shared_text(*shared, stones.value, &layout), *encode_ordered_project_json(stones.value, &layout));

    OrderNode replaced = OrderNode::array();
    for (int i = 0; i < kCount; ++i) replaced.push(i == 1000 ? another : layout.child_ptr_at(i));
    OrderNode shorter = OrderNode::array();
    for (int i = 0; i + 60 < kCount; ++i) shorter.push(layout.child_ptr_at(i));
    // Taken under an order that ends inside the last chunk, the elements past its end have none.
    for (const ArrayChunkPtr& chunk : first->chunks()) written.push_back(chunk->text);
    written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(first->chunks().size()));
    auto short_shared = share_json_array(stones.value, &shorter, written);
    ASSERT_TRUE(short_shared);
    const ArrayChunk& last = *short_shared->chunks().back();
    const std::size_t last_first = kCount - last.size();
    for (std::size_t i = 0; i < last.size(); ++i)
        EXPECT_EQ(last.order_at(i), last_first + i + 60 < kCount ? one : nullptr) << i;
    for (const OrderNode* other : {&replaced, &shorter}) {
        EXPECT_FALSE(order_matches_chunks(other, *shared)) << other->size();
        EXPECT_EQ(shared_text(*shared, stones.value, other), *encode_ordered_project_json(stones.value, other))
            << other->size();
    }

    const std::vector<std::size_t> touched{5, 1000};
    auto changed = change_shared_elements(*shared, stones.value, touched, [](std::size_t, json& stone) {
        stone["x"] = -1;
        return true;
    });
    ASSERT_TRUE(changed);
    EXPECT_TRUE(order_matches_chunks(&layout, *changed));
    json changed_value = stones.value;
    for (const std::size_t i : touched) changed_value[i]["x"] = -1;
    EXPECT_EQ(shared_text(*changed, changed_value, &layout), *encode_ordered_project_json(changed_value, &layout));
    auto again = share_changed_array(*shared, stones.value, changed_value, &layout);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->chunks().back(), shared->chunks().back());  // an unchanged end of one template is shared
    EXPECT_EQ(shared_text(*again, changed_value, &layout), *encode_ordered_project_json(changed_value, &layout));
}

TEST(SharedArray, EqualityLooksPastRebuiltChunks) {
    const Stones stones = read_stones(400);
    auto base = share_json_array(stones.value, &stones.order);
    ASSERT_TRUE(base);
    // Rewriting a stone to the value it has makes a new chunk that describes the same array.
    const std::vector<std::size_t> touched{200};
    auto same = change_shared_elements(*base, stones.value, touched, [](std::size_t, json&) { return true; });
    ASSERT_TRUE(same);
    EXPECT_NE(same->chunks()[1], base->chunks()[1]);
    EXPECT_TRUE(shared_arrays_equal(*base, *same));
    auto other = change_shared_elements(*base, stones.value, touched, [](std::size_t, json& stone) {
        stone["x"] = 200.0;  // the float 200.0 is not the integer 200
        return true;
    });
    ASSERT_TRUE(other);
    EXPECT_FALSE(shared_arrays_equal(*base, *other));
}

}  // namespace
}  // namespace corv
