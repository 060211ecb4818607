#include "color/text_composition_limits.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/json.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr const char* kCompositionTransport = "Text metadata exceeds native transport limits";
constexpr const char* kCompositionBytes = "Text metadata exceeds native byte limit";

// Why a walk stopped. The walk visits about a million values for the largest design; it answers
// with this small code rather than a sentence per value, and the sentence is made once at the top.
enum class LimitStop : std::uint8_t { none, cancelled, transport, bytes };

[[gnu::always_inline]] inline LimitStop count_node(std::size_t depth, TextMetadataCounters& counters,
                                                   const CancelFlag& cancel) {
    counters.nodes += 1;
    if (counters.nodes % kTextMetadataCancelStride == 0 && is_cancelled(cancel)) return LimitStop::cancelled;
    if (depth > kTextMetadataMaxDepth || counters.nodes > kTextMetadataMaxNodes) return LimitStop::transport;
    return LimitStop::none;
}

[[gnu::always_inline]] inline LimitStop count_bytes(std::size_t n, TextMetadataCounters& counters) {
    counters.bytes += n;
    return counters.bytes > kTextMetadataMaxBytes ? LimitStop::bytes : LimitStop::none;
}

LimitStop walk_children(const json& value, std::size_t depth, TextMetadataCounters& counters,
                        const CancelFlag& cancel);

// One value: its node, then its bytes or its children. Inline, so that the scalars that make up most
// of a design (a stone's numbers and flags) cost no call of their own.
[[gnu::always_inline]] inline LimitStop visit(const json& value, std::size_t depth, TextMetadataCounters& counters,
                                              const CancelFlag& cancel) {
    if (const LimitStop stop = count_node(depth, counters, cancel); stop != LimitStop::none) return stop;
    switch (value.type()) {
        case json::value_t::string: return count_bytes(value.get_ref<const std::string&>().size(), counters);
        case json::value_t::array:
        case json::value_t::object:
        case json::value_t::binary: return walk_children(value, depth, counters, cancel);
        default: return LimitStop::none;
    }
}

// The children of an array, an object (each member's name counted before its value) or a compact
// byte array (each byte one node), one level deeper.
LimitStop walk_children(const json& value, std::size_t depth, TextMetadataCounters& counters,
                        const CancelFlag& cancel) {
    switch (value.type()) {
        case json::value_t::array:
            for (const json& element : value.get_ref<const json::array_t&>()) {
                if (const LimitStop stop = visit(element, depth + 1, counters, cancel); stop != LimitStop::none)
                    return stop;
            }
            return LimitStop::none;
        case json::value_t::object:
            for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
                if (const LimitStop stop = count_bytes(key.size(), counters); stop != LimitStop::none) return stop;
                if (const LimitStop stop = visit(member, depth + 1, counters, cancel); stop != LimitStop::none)
                    return stop;
            }
            return LimitStop::none;
        case json::value_t::binary:
            for (std::size_t i = 0; i < value.get_binary().size(); ++i) {
                if (const LimitStop stop = count_node(depth + 1, counters, cancel); stop != LimitStop::none)
                    return stop;
            }
            return LimitStop::none;
        default: return LimitStop::none;
    }
}

std::expected<void, std::string> limit_sentence(LimitStop stop) {
    switch (stop) {
        case LimitStop::none: return {};
        case LimitStop::cancelled: return std::unexpected(std::string(kCompositionCancelled));
        case LimitStop::transport: return std::unexpected(kCompositionTransport);
        case LimitStop::bytes: return std::unexpected(kCompositionBytes);
    }
    return {};
}

// The walk of one value on the route: `step` is the next route step below it. Counts as visit
// does: the value's node, then its members' names and values (or its elements) one level deeper.
struct RouteWalk {
    std::span<const TextMetadataStep> route;
    const TextMetadataReached& reached;
    std::vector<std::size_t> elements;
    TextMetadataCounters& counters;
    const CancelFlag& cancel;

    LimitStop walk(json& value, std::size_t depth, std::size_t step) {
        if (step == route.size()) {
            const LimitStop stop = visit(value, depth, counters, cancel);
            if (stop == LimitStop::none) reached(value, elements);
            return stop;
        }
        const TextMetadataStep& next = route[step];
        if (next.each ? !value.is_array() : !value.is_object()) return visit(value, depth, counters, cancel);
        if (const LimitStop stop = count_node(depth, counters, cancel); stop != LimitStop::none) return stop;
        if (next.each) {
            auto& array = value.get_ref<json::array_t&>();
            for (std::size_t i = 0; i < array.size(); ++i) {
                elements.push_back(i);
                const LimitStop stop = walk(array[i], depth + 1, step + 1);
                elements.pop_back();
                if (stop != LimitStop::none) return stop;
            }
            return LimitStop::none;
        }
        for (auto& [key, member] : value.get_ref<json::object_t&>()) {
            if (const LimitStop stop = count_bytes(key.size(), counters); stop != LimitStop::none) return stop;
            const LimitStop stop =
                key == next.member ? walk(member, depth + 1, step + 1) : visit(member, depth + 1, counters, cancel);
            if (stop != LimitStop::none) return stop;
        }
        return LimitStop::none;
    }
};

}  // namespace

std::expected<void, std::string> check_text_composition_limits(const json& value, std::size_t depth,
                                                               TextMetadataCounters& counters,
                                                               const CancelFlag& cancel) {
    return limit_sentence(visit(value, depth, counters, cancel));
}

std::expected<void, std::string> check_text_composition_limits_of_members(std::span<const TextMetadataMember> members,
                                                                          std::size_t depth,
                                                                          TextMetadataCounters& counters,
                                                                          const CancelFlag& cancel) {
    // As walk_children walks an object's members, after the object's own node. A value given again
    // (two members lent from one place) adds what its first walk counted, when that walk could
    // neither pass a limit nor meet a raised flag at a polling point; otherwise it is walked again.
    struct Walked {
        const json* value;
        TextMetadataCounters counted;
    };
    std::vector<Walked> walked;
    const LimitStop stop = [&] {
        if (const LimitStop s = count_node(depth, counters, cancel); s != LimitStop::none) return s;
        for (const auto& [key, value] : members) {
            if (const LimitStop s = count_bytes(key.size(), counters); s != LimitStop::none) return s;
            const auto again = std::find_if(walked.begin(), walked.end(), [&](const Walked& w) { return w.value == value; });
            if (again != walked.end()) {
                const TextMetadataCounters& add = again->counted;
                const bool polls = (counters.nodes + add.nodes) / kTextMetadataCancelStride !=
                                   counters.nodes / kTextMetadataCancelStride;
                if (counters.nodes + add.nodes <= kTextMetadataMaxNodes &&
                    counters.bytes + add.bytes <= kTextMetadataMaxBytes && !(polls && is_cancelled(cancel))) {
                    counters.nodes += add.nodes;
                    counters.bytes += add.bytes;
                    continue;
                }
            }
            const TextMetadataCounters before = counters;
            if (const LimitStop s = visit(*value, depth + 1, counters, cancel); s != LimitStop::none) return s;
            walked.push_back({value, {counters.nodes - before.nodes, counters.bytes - before.bytes}});
        }
        return LimitStop::none;
    }();
    return limit_sentence(stop);
}

std::expected<void, std::string> check_text_composition_limits_along(json& value, std::span<const TextMetadataStep> route,
                                                                     const TextMetadataReached& reached,
                                                                     TextMetadataCounters& counters,
                                                                     const CancelFlag& cancel) {
    RouteWalk walk{route, reached, {}, counters, cancel};
    return limit_sentence(walk.walk(value, 0, 0));
}

}  // namespace corv
