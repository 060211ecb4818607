#include "project/color_upload_request.hpp"

#include <array>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/json.hpp"

#include "color/color_analysis_request.hpp"
#include "common/color_bytes.hpp"
#include "common/json_reader.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

const RecordDecl<ConfiguredColorRequest, 6> kConfigured{
    "Request",
    {field<&ConfiguredColorRequest::schema, read_u32>("schema"),
     field<&ConfiguredColorRequest::algorithm, read_string>("algorithm"),
     field<&ConfiguredColorRequest::source, read_color_analysis_request>("source"),
     field<&ConfiguredColorRequest::enabled57b, read_bool>("enabled57b"),
     field<&ConfiguredColorRequest::enabled60, read_bool>("enabled60"),
     field<&ConfiguredColorRequest::color58, read_bool>("color58")}};

const RecordDecl<OriginalColorRequest, 10> kOriginal{
    "Request",
    with_fields(color_request_head_fields<OriginalColorRequest>(),
                field<&OriginalColorRequest::options, read_footprint_options>("options"),
                field<&OriginalColorRequest::points, read_footprint_points>("points"),
                field<&OriginalColorRequest::cap, read_u64>("cap"),
                field<&OriginalColorRequest::capture_timing, read_bool>("captureTiming", false)),
    9};

const RecordDecl<AnalysisRequest, 10> kAnalysis{
    "AnalysisRequest",
    with_fields(color_request_head_fields<AnalysisRequest>(),
                field<&AnalysisRequest::mask, read_color_byte_field>("mask"),
                field<&AnalysisRequest::options, read_color_options>("options"),
                field<&AnalysisRequest::limit, read_u64>("limit"),
                field<&AnalysisRequest::detail59, read_bool>("detail59"))};

constexpr std::array<std::string_view, 3> kOperations{"configured", "original", "analysis"};
constexpr std::array<std::string_view, 2> kEnvelopeKeys{"operation", "request"};

template <class R>
std::expected<ColorJobRequest, std::string> as_request(std::expected<R, std::string> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return ColorJobRequest(std::move(*r));
}

constexpr std::string_view kByteFieldExpected = "canonical base64 or bounded byte array";

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the colour job document while walking its text, so that a refusal is reported where the
// offending key or value ends, byte fields are decoded straight into their buffers and a byte array
// is refused as soon as its element past the bound arrives. Values that are not records or byte
// fields are read by the strict JSON reader from where they start; records are read with the same
// declarations as held values, in document order.
class DocumentWalker {
public:
    explicit DocumentWalker(std::string_view text) : text_(text) { options_.max_depth = kColorDocumentMaxDepth; }

    std::expected<ColorJobRequest, std::string> read() {
        auto r = envelope();
        if (!r) return std::unexpected(std::move(error_));
        return r;
    }

private:
    std::string_view text_;
    std::size_t p_ = 0;
    unsigned depth_ = 0;
    JsonReadOptions options_;
    std::string error_;

    bool fail_at(std::string message, std::size_t offset) {
        error_ = locate_json_failure(text_, std::move(message), offset).text();
        return false;
    }
    bool fail_eof(const char* message) {
        error_ = locate_json_failure(text_, message, text_.size(), true).text();
        return false;
    }
    // A record's refusal of the value (or object) that ended just before p_, reported at its last byte.
    bool refuse(std::string message) { return fail_at(std::move(message), p_ - 1); }

    bool at_end() const { return p_ >= text_.size(); }
    void skip_ws() {
        while (p_ < text_.size()) {
            const char c = text_[p_];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++p_;
        }
    }
    bool value(json& out) { return move_past(read_json_value_at(text_, p_, depth_, out, options_)); }
    bool skip_value() { return move_past(skip_json_value_at(text_, p_, depth_, options_)); }
    // On past a value the strict reader read, to `end`; its failure is the walk's.
    bool move_past(const std::expected<std::size_t, JsonReadError>& end) {
        if (!end) {
            error_ = end.error().text();
            return false;
        }
        p_ = *end;
        return true;
    }
    // p_ is at '{' or '['.
    bool enter() {
        if (++depth_ > kColorDocumentMaxDepth) return fail_at(kJsonRecursionLimit, p_);
        ++p_;
        return true;
    }

    // The comma-separated entries of the object or array at p_ up to `close`: entry(index) reads the
    // entry starting at p_. `eof` and `expected` are the refusals in the words of its kind.
    template <class F>
    bool entries(char close, const char* eof, const char* expected, F&& entry) {
        if (!enter()) return false;
        skip_ws();
        if (at_end()) return fail_eof(eof);
        if (text_[p_] == close) {
            ++p_;
            --depth_;
            return true;
        }
        for (std::size_t i = 0;; ++i) {
            skip_ws();
            if (!entry(i)) return false;
            skip_ws();
            if (at_end()) return fail_eof(eof);
            if (text_[p_] == ',') {
                ++p_;
                continue;
            }
            if (text_[p_] == close) {
                ++p_;
                break;
            }
            return fail_at(expected, p_);
        }
        --depth_;
        return true;
    }

    // The members of the object at p_: member(key, offset of the key's closing quote) reads the value
    // after the colon.
    template <class F>
    bool object_members(F&& member) {
        return entries('}', kJsonEofObject, kJsonExpectedCommaBrace, [&](std::size_t) {
            if (at_end()) return fail_eof(kJsonEofObject);
            if (text_[p_] != '"') return fail_at(kJsonKeyMustBeString, p_);
            json key;
            if (!value(key)) return false;
            const std::size_t key_last = p_ - 1;
            skip_ws();
            if (at_end()) return fail_eof(kJsonEofObject);
            if (text_[p_] != ':') return fail_at(kJsonExpectedColon, p_);
            ++p_;
            return member(key.get_ref<const std::string&>(), key_last);
        });
    }

    // The elements of the array at p_: element(index) reads the element starting at p_.
    template <class F>
    bool array_elements(F&& element) {
        return entries(']', kJsonEofList, kJsonExpectedCommaBracket, element);
    }

    // A record in object or array form. special(name, out) reads the fields it knows from the text
    // and returns nullopt for the others, which are read as values with the record's own readers.
    template <class T, std::size_t N, class Special>
    bool record(const RecordDecl<T, N>& decl, T& out, Special&& special) {
        skip_ws();
        if (at_end()) return fail_eof(kJsonEofValue);
        if (text_[p_] == '{') {
            std::array<bool, N> seen{};
            const bool ok = object_members([&](const std::string& key, std::size_t key_last) {
                std::size_t index = N;
                for (std::size_t i = 0; i < N; ++i) {
                    if (decl.fields[i].name == key) {
                        index = i;
                        break;
                    }
                }
                if (index == N) {
                    if (!decl.refuse_unknown) return skip_value();
                    std::array<std::string_view, N> names;
                    for (std::size_t i = 0; i < N; ++i) names[i] = decl.fields[i].name;
                    return fail_at(unknown_field(key, names), key_last);
                }
                if (seen[index]) return fail_at(duplicate_field(key), key_last);
                seen[index] = true;
                return record_field(decl.fields[index], out, special);
            });
            if (!ok) return false;
            for (std::size_t i = 0; i < N; ++i)
                if (!seen[i] && decl.fields[i].required) return refuse(missing_field(decl.fields[i].name));
            return true;
        }
        if (text_[p_] == '[') {
            std::size_t present = 0;
            const bool ok = array_elements([&](std::size_t i) {
                ++present;
                if (i < N) return record_field(decl.fields[i], out, special);
                return skip_value();
            });
            if (!ok) return false;
            if (present < decl.min_elements) {
                return refuse(invalid_length(present, "struct " + std::string(decl.name) + " with " +
                                                          std::to_string(N) + (N == 1 ? " element" : " elements")));
            }
            if (present > N) return refuse(invalid_length(present, "fewer elements in array"));
            return true;
        }
        json v;
        if (!value(v)) return false;
        return refuse(invalid_type(v, "struct " + std::string(decl.name)));
    }

    template <class T, class Special>
    bool record_field(const Field<T>& f, T& out, Special& special) {
        if (const std::optional<bool> done = special(f.name, out)) return *done;
        skip_ws();
        const std::size_t start = p_;
        json v;
        if (!value(v)) return false;
        std::shared_ptr<const RepeatNode> repeats;
        if (v.is_structured()) repeats = scan_repeated_members(text_.substr(start, p_ - start));
        auto r = f.read(v, out, RepeatCursor(repeats.get()));
        if (!r) return refuse(std::move(r.error()));
        return true;
    }

    // A byte literal at p_ ("0" or up to three digits without a leading zero, at most 255, not
    // continued as a number); anything else is left to the JSON reader.
    bool byte_literal(std::uint8_t& out) {
        std::size_t q = p_;
        unsigned v = 0;
        if (q == text_.size() || !is_digit(text_[q])) return false;
        if (text_[q] == '0') {
            ++q;
        } else {
            while (q < text_.size() && is_digit(text_[q]) && q - p_ < 3) v = v * 10 + static_cast<unsigned>(text_[q++] - '0');
        }
        if (q < text_.size() && (is_digit(text_[q]) || text_[q] == '.' || text_[q] == 'e' || text_[q] == 'E'))
            return false;
        if (v > 255) return false;
        out = static_cast<std::uint8_t>(v);
        p_ = q;
        return true;
    }

    template <class Bytes>  // the pixels (ByteBuffer) or a mask (a plain vector)
    bool byte_field(Bytes& out) {
        skip_ws();
        if (at_end()) return fail_eof(kJsonEofValue);
        if (text_[p_] == '"') {
            // Plain base64 text is decoded where it lies; a string with escapes or other bytes is
            // read by the JSON reader first, which also refuses what a string may not hold.
            std::size_t q = p_ + 1;
            while (q < text_.size()) {
                const auto c = static_cast<unsigned char>(text_[q]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++q;
            }
            const auto decode = [](std::string_view text) {
                if constexpr (std::is_same_v<Bytes, ByteBuffer>) {
                    return decode_color_pixels(text);
                } else {
                    return decode_color_base64(text);
                }
            };
            std::expected<Bytes, std::string> bytes;
            if (q < text_.size() && text_[q] == '"') {
                bytes = decode(text_.substr(p_ + 1, q - p_ - 1));
                p_ = q + 1;
            } else {
                json s;
                if (!value(s)) return false;
                bytes = decode(s.get_ref<const std::string&>());
            }
            if (!bytes) return refuse(std::move(bytes.error()));
            out = std::move(*bytes);
            return true;
        }
        if (text_[p_] == '[') {
            out.clear();
            return array_elements([&](std::size_t i) {
                if (i >= kColorByteLimit) return fail_at("Color byte array exceeds bound", p_);
                std::uint8_t b = 0;
                if (byte_literal(b)) {
                    out.push_back(b);
                    return true;
                }
                json v;
                if (!value(v)) return false;
                auto r = read_u8(v);
                if (!r) return refuse(std::move(r.error()));
                out.push_back(*r);
                return true;
            });
        }
        json v;
        if (!value(v)) return false;
        return refuse(invalid_type(v, kByteFieldExpected));
    }

    bool footprint_points(std::vector<FootprintPoint>& out) {
        skip_ws();
        if (at_end()) return fail_eof(kJsonEofValue);
        if (text_[p_] != '[') {
            json v;
            if (!value(v)) return false;
            return refuse(invalid_type(v, "a sequence"));
        }
        out.clear();
        return array_elements([&](std::size_t) {
            const std::size_t start = p_;
            json v;
            if (!value(v)) return false;
            std::shared_ptr<const RepeatNode> repeats;
            if (v.is_object()) repeats = scan_repeated_members(text_.substr(start, p_ - start));
            auto point = read_footprint_point(v, RepeatCursor(repeats.get()));
            if (!point) return refuse(std::move(point.error()));
            out.push_back(*point);
            return true;
        });
    }

    // The fields of a record read from the text itself: its "rgba" and "mask" byte fields.
    template <class R>
    std::optional<bool> rgba_and_mask(std::string_view name, R& r) {
        if (name == "rgba") return byte_field(r.rgba);
        if (name == "mask") return byte_field(r.mask);
        return std::nullopt;
    }

    bool analysis_source(ColorAnalysisRequest& out) {
        return record(color_analysis_request_decl(), out,
                      [this](std::string_view name, ColorAnalysisRequest& r) { return rgba_and_mask(name, r); });
    }

    // The record `decl` read into a new T, which then becomes `out`.
    template <class T, std::size_t N, class Special>
    bool request_record(const RecordDecl<T, N>& decl, ColorJobRequest& out, Special&& special) {
        T r;
        if (!record(decl, r, std::forward<Special>(special))) return false;
        out = std::move(r);
        return true;
    }

    bool request(ColorJobOperation operation, ColorJobRequest& out) {
        switch (operation) {
        case ColorJobOperation::configured:
            return request_record(kConfigured, out,
                                  [this](std::string_view name, ConfiguredColorRequest& c) -> std::optional<bool> {
                                      if (name == "source") return analysis_source(c.source);
                                      return std::nullopt;
                                  });
        case ColorJobOperation::original:
            return request_record(kOriginal, out,
                                  [this](std::string_view name, OriginalColorRequest& o) -> std::optional<bool> {
                                      if (name == "rgba") return byte_field(o.rgba);
                                      if (name == "points") return footprint_points(o.points);
                                      return std::nullopt;
                                  });
        case ColorJobOperation::analysis:
            return request_record(kAnalysis, out,
                                  [this](std::string_view name, AnalysisRequest& a) { return rgba_and_mask(name, a); });
        }
        return fail_at("unknown operation", p_);
    }

    bool operation(std::optional<ColorJobOperation>& out) {
        json v;
        if (!value(v)) return false;
        auto op = read_name_variant(v, kOperations);
        if (!op) return refuse(std::move(op.error()));
        out = static_cast<ColorJobOperation>(*op);
        return true;
    }

    // The envelope: {operation, request} in either order, or [operation, request]. A request that
    // comes before its operation is only checked as JSON at first; once the operation is known its
    // text is read again in place, so both orders accept, refuse and word everything alike.
    std::expected<ColorJobRequest, std::string> envelope() {
        const auto fault = [] { return std::unexpected(std::string()); };
        if (text_.size() >= 3 && static_cast<unsigned char>(text_[0]) == 0xEF &&
            static_cast<unsigned char>(text_[1]) == 0xBB && static_cast<unsigned char>(text_[2]) == 0xBF) {
            fail_at(kJsonByteOrderMark, 0);
            return fault();
        }
        skip_ws();
        if (at_end()) {
            fail_eof(kJsonEofValue);
            return fault();
        }
        std::optional<ColorJobOperation> op;
        ColorJobRequest result;
        if (text_[p_] == '{') {
            bool seen_request = false;
            std::optional<std::size_t> held;  // where a request read before its operation starts
            const bool ok = object_members([&](const std::string& key, std::size_t key_last) {
                if (key == "operation") {
                    if (op) return fail_at(duplicate_field(key), key_last);
                    return operation(op);
                }
                if (key == "request") {
                    if (seen_request) return fail_at(duplicate_field(key), key_last);
                    seen_request = true;
                    if (op) return request(*op, result);
                    skip_ws();
                    held = p_;
                    return skip_value();
                }
                return fail_at(invalid_value(json(key), name_list(kEnvelopeKeys)), key_last);
            });
            if (!ok) return fault();
            if (!op) {
                refuse(missing_field("operation"));
                return fault();
            }
            if (!seen_request) {
                refuse(missing_field("request"));
                return fault();
            }
            if (held) {
                const std::size_t end = p_;
                p_ = *held;
                depth_ = 1;
                if (!request(*op, result)) return fault();
                p_ = end;
                depth_ = 0;
            }
        } else if (text_[p_] == '[') {
            std::size_t present = 0;
            const bool ok = array_elements([&](std::size_t i) {
                ++present;
                if (i == 0) return operation(op);
                if (i == 1) return request(*op, result);
                return skip_value();
            });
            if (!ok) return fault();
            if (present != 2) {
                refuse(invalid_length(present, "tuple struct Payload with 2 elements"));
                return fault();
            }
        } else {
            json v;
            if (!value(v)) return fault();
            refuse(invalid_type(v, "struct Payload"));
            return fault();
        }
        skip_ws();
        if (!at_end()) {
            fail_at(kJsonTrailingCharacters, p_);
            return fault();
        }
        return result;
    }
};

}  // namespace

std::expected<ConfiguredColorRequest, std::string> read_configured_color_request(const json& v, RepeatCursor at) {
    return kConfigured.read(v, at);
}

std::expected<OriginalColorRequest, std::string> read_original_color_request(const json& v, RepeatCursor at) {
    return kOriginal.read(v, at);
}

std::expected<AnalysisRequest, std::string> read_analysis_request(const json& v, RepeatCursor at) {
    return kAnalysis.read(v, at);
}

std::expected<ColorJobRequest, std::string> read_color_job_request(ColorJobOperation operation, const json& request,
                                                                   RepeatCursor at) {
    switch (operation) {
    case ColorJobOperation::configured: return as_request(kConfigured.read(request, at));
    case ColorJobOperation::original: return as_request(kOriginal.read(request, at));
    case ColorJobOperation::analysis: return as_request(kAnalysis.read(request, at));
    }
    return std::unexpected(unknown_variant("", kOperations));
}

std::expected<ColorJobRequest, std::string> read_color_job_document(std::string_view text) {
    try {
        return DocumentWalker(text).read();
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("out of memory at line 1 column 0"));
    }
}

}  // namespace corv
