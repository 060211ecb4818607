/*
 * Turns finished preparation results into JSON text by appending to one string, without building a
 * document tree. The two full replies share one member writer and differ in the variant writer
 * passed to it and in how they end; the preview reply is written on its own. Commas and braces are
 * placed by hand, so the order of the appends is what keeps the output valid JSON.
 */
#include "artwork/source_replies.hpp"

#include <cmath>

#include "artwork/mask_preparation.hpp"
#include "common/base64.hpp"
#include "common/mask_bits.hpp"
#include "common/number_text.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {

namespace {

void append_unsigned(std::string& out, std::uint64_t v) { append_decimal(out, v); }

// Writes the member without a comma on either side; callers add the separators. Base64 text needs
// no JSON escaping, so it goes straight between the quotes. Nine pixels take two bytes, so a
// reader needs the reply's width and height to tell pixels from padding bits.
void append_mask_bits_member(std::string& out, std::span<const std::uint8_t> mask) {
    out.append("\"maskBits\":\"");
    append_base64(out, pack_mask_bits(mask));
    out.push_back('"');
}

void append_unpacked_variant(std::string& out, const PreparedVariant& v) {
    out.append("{\"mask\":");
    append_mask_array(out, v.mask);
    out.append(",\"paths\":");
    append_source_paths(out, v.paths);
    // Present only when the request asked for a trace; otherwise the key is left out rather than
    // written as null.
    if (v.diagnostics) {
        const PreparedDiagnostics& d = *v.diagnostics;
        out.append(",\"diagnostics\":{\"initial\":");
        append_mask_array(out, d.initial);
        out.append(",\"beforeSmall\":");
        append_mask_array(out, d.before_small);
        out.push_back(',');
        write_distance_bits(out, std::span<const std::uint32_t>(d.distance_bits));
        out.append(",\"rawPaths\":");
        append_source_paths(out, d.raw_paths);
        out.append(",\"level\":");
        append_json_number_or_null(out, v.level);
        out.push_back('}');
    }
    out.push_back('}');
}

// The members that the upload and the one-call replies share, "schema" to "nativeMs": the upload
// reply packs each variant's mask into bits, the one-call reply writes it out whole.
template <class WriteVariant>
void append_reply_members(std::string& out, const SourcePreparation& p, WriteVariant write_variant) {
    out.append("{\"schema\":");
    append_unsigned(out, p.schema);
    out.append(",\"jobId\":");
    append_unsigned(out, p.job_id);
    out.append(",\"preparation\":");
    append_json_string(out, p.preparation);  // validated: exactly the preparation name
    out.append(",\"width\":");
    append_unsigned(out, p.width);
    out.append(",\"height\":");
    append_unsigned(out, p.height);
    out.append(",\"stencil\":");
    write_variant(out, p.stencil);
    out.append(",\"artwork\":");
    write_variant(out, p.artwork);
    out.append(",\"nativeMs\":");
    append_json_number_or_null(out, p.native_ms);
}

// Diagnostics and the distance field are not written here, even when the variant holds them.
void append_packed_variant(std::string& out, const PreparedVariant& v) {
    out.push_back('{');
    append_mask_bits_member(out, v.mask);
    out.append(",\"paths\":");
    append_source_paths(out, v.paths);
    out.push_back('}');
}

}  // namespace

// JSON has no spelling for NaN or infinity, so those become null and the reply still parses.
void append_json_number_or_null(std::string& out, double v) {
    if (std::isfinite(v)) {
        append_json_double_text(out, v);
    } else {
        out.append("null");
    }
}

// Each comma goes before every element but the first, so an empty list gives "[]".
void append_source_paths(std::string& out, const std::vector<SourcePath>& paths) {
    out.push_back('[');
    for (std::size_t p = 0; p < paths.size(); ++p) {
        if (p != 0) out.push_back(',');
        out.push_back('[');
        const SourcePath& path = paths[p];
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (i != 0) out.push_back(',');
            out.append("{\"x\":");
            append_json_number_or_null(out, path[i].x);
            out.append(",\"y\":");
            append_json_number_or_null(out, path[i].y);
            out.push_back('}');
        }
        out.push_back(']');
    }
    out.push_back(']');
}

std::string write_source_upload_reply(const SourcePreparation& prepared) {
    std::string out;
    // Room for two packed masks, rounded up to whole bytes: 1,000,000 pixels need 125,000 bytes
    // each before base64. Paths are not counted, so long outlines can still make the string grow.
    out.reserve(2 * base64_encoded_length((prepared.stencil.mask.size() + 7) / 8) + 1024);
    append_reply_members(out, prepared, append_packed_variant);
    out.append(",\"transport\":\"");
    out.append(kSourceUploadTransport);
    out.append("\"}");
    return out;
}

std::string write_source_prepare_reply(const SourcePreparation& prepared) {
    std::string out;
    // Four characters per pixel allow two for each variant's mask.
    out.reserve(4 * prepared.stencil.mask.size() + 1024);
    append_reply_members(out, prepared, append_unpacked_variant);
    out.push_back('}');
    return out;
}

std::string write_source_preview_reply(const SourcePreview& preview) {
    std::string out;
    out.reserve(base64_encoded_length((preview.mask.size() + 7) / 8) + 160);
    // The keys are written in alphabetical order, "height" to "width".
    out.append("{\"height\":");
    append_unsigned(out, preview.height);
    out.append(",\"jobId\":");
    append_unsigned(out, preview.job_id);
    out.push_back(',');
    append_mask_bits_member(out, preview.mask);
    out.append(",\"nativeMs\":");
    append_json_number_or_null(out, preview.native_ms);
    out.append(",\"schema\":");
    append_unsigned(out, preview.schema);
    out.append(",\"transport\":\"");
    out.append(kPreviewMaskTransport);
    out.append("\",\"width\":");
    append_unsigned(out, preview.width);
    out.push_back('}');
    return out;
}

}  // namespace corv
