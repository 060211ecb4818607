#pragma once
// The program's one strict JSON reader. Values are nlohmann::json (objects sorted by key);
// optionally the same pass builds the document's order tree.
//
// Decisions: a BOM is refused; nesting deeper than max_depth levels is refused (the outermost
// array/object is level 1); only space, tab, CR and LF may follow the value; a repeated key keeps
// its last value (the order tree keeps its first position). Non-negative integers that fit 64
// bits are unsigned, negative ones that fit are signed, "-0" and integers beyond 64 bits are
// floats. A float that overflows (1e400) is refused; one that underflows (1e-400) is a zero of
// its sign. Lone surrogate escapes, control characters in strings and invalid UTF-8 are refused.
// Nothing is thrown: running out of memory is reported as the failure "out of memory".

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/order_tree.hpp"

namespace corv {

// The reader's failure sentences (JsonReadError::message), for readers that walk a text themselves
// and fail on it as the reader does.
inline constexpr const char* kJsonEofValue = "EOF while parsing a value";
inline constexpr const char* kJsonEofString = "EOF while parsing a string";
inline constexpr const char* kJsonEofList = "EOF while parsing a list";
inline constexpr const char* kJsonEofObject = "EOF while parsing an object";
inline constexpr const char* kJsonExpectedValue = "expected value";
inline constexpr const char* kJsonExpectedColon = "expected `:`";
inline constexpr const char* kJsonExpectedCommaBracket = "expected `,` or `]`";
inline constexpr const char* kJsonExpectedCommaBrace = "expected `,` or `}`";
inline constexpr const char* kJsonKeyMustBeString = "key must be a string";
inline constexpr const char* kJsonInvalidEscape = "invalid escape";
inline constexpr const char* kJsonInvalidNumber = "invalid number";
inline constexpr const char* kJsonNumberOutOfRange = "number out of range";
inline constexpr const char* kJsonInvalidCodePoint = "invalid unicode code point";
inline constexpr const char* kJsonLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kJsonUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr const char* kJsonControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kJsonInvalidUtf8 = "invalid UTF-8";
inline constexpr const char* kJsonTrailingCharacters = "trailing characters";
inline constexpr const char* kJsonRepeatedKey = "repeated object key";
inline constexpr const char* kJsonRecursionLimit = "recursion limit exceeded";
inline constexpr const char* kJsonByteOrderMark = "byte order mark is not allowed";
inline constexpr const char* kJsonOutOfMemory = "out of memory";

struct JsonReadError {
    std::string message;   // e.g. "expected value", "trailing characters"
    std::size_t line = 0;  // 1-based; lines end at LF
    // 1-based byte column of the offending byte. A failure at the end of the text ("EOF while
    // parsing ...") reports the column of the text's last byte, 0 when the text ends with LF or
    // is empty.
    std::size_t column = 0;
    // message + " at line L column C"
    std::string text() const;
};

struct JsonReadOptions {
    unsigned max_depth = 127;
    // Command arguments carry pixel buffers as arrays of millions of small integers; as ordinary
    // elements each would cost a whole JSON value. With this set, an array of at least
    // byte_array_min_elements elements that are all integer literals 0..255 (no fraction, no
    // exponent, no sign) is kept as a binary value holding those bytes in order. Every other
    // array, and every accepted or refused text, comes out exactly as without the option.
    // Only read_json honours it. A value read this way must be read through the typed readers,
    // json_equal, the ordered writers or expand_byte_arrays, which all take a binary value for
    // the array of integers it stands for; nlohmann's own is_array(), size() and operator[] do
    // not.
    bool compact_byte_arrays = false;
    std::size_t byte_array_min_elements = 4096;
    // Refuses an object that names a member twice, at any depth ("repeated object key"), instead of
    // keeping the last value: for records whose reader must not guess which of two values counts.
    bool refuse_repeated_keys = false;
    // For readers that refuse every value but an object: a text whose value is anything else (an
    // array of millions of elements, say) is read to its end with every check and failure as
    // usual but is not built, and reads as null (its order tree as a leaf, not the writer's form).
    // A text whose value is an object reads as without the option. Not taken with
    // refuse_repeated_keys; read_json_value_at does not honour it.
    bool build_object_root_only = false;
};

std::expected<nlohmann::json, JsonReadError> read_json(std::string_view text, JsonReadOptions options = {});

// Readers that walk a text themselves (records read while parsing) use the reader for the values
// in between. read_json_value_at reads one value starting at `offset` (white space first) inside
// `open_depth` levels already open into `value`, and returns the offset right after it: nothing after the value is looked at.
// Failures are located in the whole text. skip_json_value_at checks a value the same way without
// building it and returns the offset after it.
std::expected<std::size_t, JsonReadError> read_json_value_at(std::string_view text, std::size_t offset,
                                                             unsigned open_depth, nlohmann::json& value,
                                                             JsonReadOptions options = {});
std::expected<std::size_t, JsonReadError> skip_json_value_at(std::string_view text, std::size_t offset,
                                                             unsigned open_depth, JsonReadOptions options = {});
// The line and column of a failure of such a reader: the byte at `offset`, or the end of the text.
JsonReadError locate_json_failure(std::string_view text, std::string message, std::size_t offset, bool at_end = false);

// Frees what v holds, container by container from the last element back, and leaves it null. The
// JSON library's own destructor first moves every element of a container onto a stack of its own:
// for an array of tens of millions of elements, a second copy of all their slots at the moment the
// value is freed. Recurses as deep as v is nested (a value the reader read: at most its depth).
void release_json_value(nlohmann::json& v);

// A copy of v in which every binary value (a compact byte array) is the array of unsigned integers
// it stands for; everything else is copied as it is.
nlohmann::json expand_byte_arrays(const nlohmann::json& v);

// Whether v holds a compact byte array anywhere.
bool contains_byte_array(const nlohmann::json& v);
// The same answer from one walk on the calling thread, for a value that is one of many a worker
// already walks (contains_byte_array asks long arrays in ranges on workers of its own).
bool contains_byte_array_in_one_walk(const nlohmann::json& v);

// Whether the text a writer gives for v reads back (with the default options) as a value of the
// same shape: no compact byte array inside and no deeper nesting of arrays and objects than the
// reader takes. Numbers and strings always do.
bool reads_back_alike(const nlohmann::json& v, unsigned max_depth = JsonReadOptions{}.max_depth);
// The same, where the caller has just found every element of one array inside v (`plain_records`,
// its storage: json::array_t) an object whose members are strings, numbers, booleans or null: that
// array is then not walked again.
bool reads_back_alike(const nlohmann::json& v, unsigned max_depth, const void* plain_records);

// One pass builds the value and its order tree. On failure both outputs are left unspecified.
// Order nodes of scalar-only objects with the same key order, of scalar-only arrays of the same
// short length, and of small containers whose keys and children's nodes are those of an earlier
// one, may be one shared node (nodes are copied on write).
// With `writer_form`, it is set on success to whether the text is certainly, byte for byte, the
// document writer's text (encode_ordered_project_json) of the value with that order: no white space
// between tokens, no escape, no repeated key, every number in the writer's own form. False may also
// be said of a text the writer would write (one with an escape the writer writes the same, say).
std::expected<void, JsonReadError> read_json_with_order(std::string_view text, nlohmann::json& value,
                                                        ProjectOrderTree& order, JsonReadOptions options = {},
                                                        bool* writer_form = nullptr);

}  // namespace corv
