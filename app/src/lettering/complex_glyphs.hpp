#pragma once
// The capitals whose shape needs lateral room: A B D E G H K M N O P Q R S U V W X Y. The other
// capitals, lower case, digits and everything else are simple enough for a narrow advance.

#include <cstddef>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// A position in a list of glyph records (JSON objects with a text `char`).
struct GlyphRecordCursor {
    const nlohmann::json* glyphs = nullptr;  // an array; anything else holds no records
    std::size_t next = 0;
};

// The next record from the cursor on whose `char` holds a complex capital (any of its characters,
// exact upper case), or nullptr; the cursor ends after the record returned, or at the end. A record
// without a text `char` is passed over.
const nlohmann::json* read_glyph_box_metrics(GlyphRecordCursor& cursor);

}  // namespace corv
