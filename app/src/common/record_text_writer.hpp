#pragma once
// The document writer's text of many records of one shape, for a caller that writes them one after
// another (made in ordered_json_writer.cpp, whose judgements of texts and names it shares).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/number_text.hpp"

namespace corv {

// The document writer's text (with no template) of many records of one set of names, each an
// object of scalars, such as the new records of a generation: the names are judged and their texts
// made once, the float texts are remembered across records, and a value whose text the caller
// already knows (one it set itself) is handed over instead of being judged again. Each record's
// text is exactly append_ordered_project_json(out, record, nullptr)'s.
class RecordTextWriter {
public:
    // The names of `first`; holds() is false when it is no object, has no member or a name needs an
    // escape.
    explicit RecordTextWriter(const nlohmann::json& first);

    bool holds() const { return !prefixes_.empty(); }
    std::size_t size() const { return prefixes_.size(); }
    // The position of `name` among the names.
    std::optional<std::size_t> index_of(std::string_view name) const;

    // Appends the text of `record`. A non-empty given[k] is written as the text of the k-th
    // member's value: it must be the text the writer would give that value. False, leaving out as
    // it was, when the record has other names, a member that is no scalar, a text that needs an
    // escape or a float that is not finite: the document writer then answers for it.
    bool append(std::string& out, const nlohmann::json& record, std::span<const std::string_view> given = {});

private:
    std::vector<std::string> names_;
    std::vector<std::string> prefixes_;  // "{" or "," and the name's text and ":"
    static constexpr std::size_t kPrefixBlock = 32;
    std::string prefix_blocks_;  // prefix k from kPrefixBlock * k, cut at that length
    std::vector<std::size_t> prefix_sizes_;
    // A record's room when every value is a number or a word: the prefixes, a number's room after
    // each, the last block's overhang and the closing brace.
    std::size_t record_room_ = 0;
    JsonDoubleTextMemo floats_;
};

}  // namespace corv
