/*
 * Delivers one PNG of a design, trusting neither the page's description nor the host's bytes until
 * they match the entry this program holds. fetch_collection_asset checks the request, lets
 * offered_entry swap the page's item for the held one, tries the cached file, and only then goes
 * to the network. A downloaded body passes length, header, digest and decoder in that order before
 * it is stored, and artwork is then recorded in the index. Cancellation is checked between these
 * stages, and each failure returns early with one sentence.
 */
#include "collection/collection_download.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "artwork/image_source_import.hpp"
#include "common/byte_order.hpp"
#include "common/failure.hpp"
#include "common/job_registry.hpp"
#include "common/sha256.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kAssetTimeoutSeconds = 30;
constexpr std::string_view kInvalidRequestText = "Invalid collection asset request";
// The length is given because the literal contains zero bytes: built from the bare literal, the
// view would end at the first of them, after 8 bytes.
constexpr std::string_view kPngSignatureAndHeader{"\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16};

bool header_matches(std::string_view body, const CollectionAssetMeta& expected) {
    // 24 bytes are the 16 compared here plus two 4-byte big-endian numbers, the width at offset 16
    // and the height at 20. The size test has to come first, as the reads below rely on it.
    if (body.size() < 24 || body.substr(0, 16) != kPngSignatureAndHeader) return false;
    // Held in 64 bits so that the product of two 32-bit sides can't overflow in the pixel check.
    const std::uint64_t width = read_be32(body, 16);
    const std::uint64_t height = read_be32(body, 20);
    if (width < 1 || width > kCollectionPngSideLimit || height < 1 || height > kCollectionPngSideLimit ||
        width * height > kCollectionPngPixelLimit) {
        return false;
    }
    // A side the catalog left out matches any value within the limits: with width 800 declared and
    // no height, an 800 by 600 and an 800 by 900 image both pass.
    return (!expected.width || *expected.width == width) && (!expected.height || *expected.height == height);
}

// The host's own entry for the design the page named, when the page's declaration matches it.
std::optional<CollectionItem> offered_entry(const CollectionAssetSource& source, const CollectionItem& asked,
                                            bool preview) {
    // The qualification is compared for a preview only, so a page whose qualification is out of
    // date can still get the thumbnail or the artwork.
    const auto matches = [&](const CollectionItem& own) {
        return own.version == asked.version && own.artwork == asked.artwork && own.thumbnail == asked.thumbnail &&
               (!preview || own.qualification == asked.qualification);
    };
    // An entry that is found but differs doesn't end the search: the cache index may still hold
    // the version the page shows.
    if (auto own = source.offered.find(asked.id)) {
        if (matches(*own)) return own;
    }
    // Designs recorded earlier stay usable offline and after a restart.
    if (auto cached = read_collection_cache_index(source.library_root)) {
        // Searches from the end because the last entry for an id is the one that counts. If that
        // one doesn't match, the break keeps an older duplicate from being used instead.
        for (auto it = cached->rbegin(); it != cached->rend(); ++it) {
            if (it->id == asked.id) {
                if (matches(*it)) return std::move(*it);
                break;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

bool is_png_content_type(std::string_view value) { return is_media_type(value, "image/png"); }

std::expected<std::string, std::string> fetch_collection_asset(const CollectionAssetSource& source,
                                                               const CollectionItem& asked, std::string_view kind,
                                                               const CancelFlag& cancel, const CancelFlag& abort) {
    if (!is_collection_item_id(asked.id)) return fail(kInvalidRequestText);
    const bool artwork = kind == "artwork";
    const bool preview = kind == "preview";
    // From here on kind is one of three known words, which is why it can be appended to the
    // request path below.
    if (!artwork && !preview && kind != "thumbnail") return fail(kInvalidRequestText);
    std::optional<CollectionQualification> qualification;
    if (preview) {
        qualification = verified_qualification(asked);
        if (!qualification) return fail(kVerifiedPreviewUnavailableText);
    }
    // A reference into asked or into the local qualification, which is declared outside the if
    // block so that it lives long enough.
    const CollectionAssetMeta& declared = artwork ? asked.artwork : preview ? qualification->preview : asked.thumbnail;
    // Also the most the download may receive, as it is passed on to send_collection_request.
    // Previews share the thumbnail's limit.
    const std::uint64_t limit = artwork ? kCollectionArtworkLimit : kCollectionPreviewLimit;
    if (!is_valid_asset_meta(declared, limit)) return fail("Catalog asset metadata is invalid");

    // The page's item is only a name: what is fetched, checked and recorded is the host's entry.
    const std::optional<CollectionItem> own = offered_entry(source, asked, preview);
    if (!own) return fail(kCollectionDesignNotOfferedText);
    const CollectionItem& item = *own;
    // For a preview, offered_entry has already required the held qualification to equal the
    // page's.
    const CollectionAssetMeta& expected =
        artwork ? item.artwork : preview ? item.qualification->preview : item.thumbnail;

    // Thumbnail and preview of a design use the same path function and are told apart by their
    // digest.
    auto path = artwork ? collection_asset_path(source.library_root, item.id, expected.sha256)
                        : collection_thumbnail_path(source.library_root, item.id, expected.sha256);
    if (!path) return std::unexpected(std::move(path.error()));
    if (is_cancelled(cancel)) return fail(kCollectionDownloadCancelledText);

    // Comes before the endpoint is resolved, so a cached image is served with no network or
    // configuration.
    if (auto cached = read_verified_cached_asset(*path, expected)) {
        if (is_cancelled(cancel)) return fail(kCollectionDownloadCancelledText);
        if (artwork) {
            // Recorded on a cache hit as well, because an earlier call may have stored the file
            // and then failed to record it. If recording fails now, the call fails although the
            // bytes are there.
            if (auto recorded = record_cached_collection_item(source.locks, source.library_root, item); !recorded) {
                return std::unexpected(std::move(recorded.error()));
            }
        }
        return std::move(*cached);
    }

    const auto endpoint = resolve_collection_endpoint(source.settings);
    if (!endpoint) return fail("Online collection endpoint is not configured and this item is not cached locally.");
    if (is_cancelled(cancel)) return fail(kCollectionDownloadCancelledText);
    auto client = build_collection_client(source.settings, kAssetTimeoutSeconds, *endpoint);
    if (!client) return std::unexpected(std::move(client.error()));

    std::string request_path = "/v1/designs/";
    request_path.append(item.id).append("/").append(kind);
    // The body is read only after a 200 with a PNG type: the head alone decides the others.
    const auto wants_body = [](const HttpsResponseHead& head) {
        return head.status == 200 && is_png_content_type(head.header("Content-Type").value_or(""));
    };
    // The caller's cancel flag may be null; a new flag that stays false then takes its place.
    auto response = send_collection_request(*client, collection_request_address(*endpoint, request_path), limit,
                                            cancel ? cancel : std::make_shared<std::atomic<bool>>(false), wants_body,
                                            abort, true);
    if (!response) {
        // Tested before transport, so a transfer ended through abort is reported as stopped and
        // not as an unreachable server.
        if (response.error().aborted) return fail(kCollectionDownloadStoppedText);
        if (response.error().transport) return fail("Could not reach collection server (offline or timeout)");
        return std::unexpected(std::move(response.error().sentence));
    }
    const long status = response->head.status;
    if (status == 429) return fail("Too many requests. Please wait briefly and retry.");
    if (status != 200) return fail("Collection download failed (HTTP " + std::to_string(status) + ").");
    if (!response->body_read) return fail("Collection asset returned an unsupported content type (PNG required).");
    if (is_cancelled(cancel)) return fail(kCollectionDownloadCancelledText);

    std::string body = std::move(response->body);
    // The cheap checks run first: a wrong length or header is refused before the digest is
    // compared or a decoder started.
    if (body.size() != expected.bytes) return fail("Downloaded asset byte length does not match approved catalog.");
    if (!header_matches(body, expected)) return fail("Downloaded PNG dimensions do not match approved catalog.");
    // The digest taken while the body arrived, else (no thread for it) one pass over the body now.
    const std::string digest = response->body_sha256 ? std::move(*response->body_sha256) : sha256_hex(body);
    if (digest != expected.sha256) {
        return fail("Downloaded asset failed SHA-256 hash verification (tampered or corrupt).");
    }
    // The disk takes the bytes while the decoder runs; they become the cached file only once it passes.
    const auto staged = stage_collection_asset(source.library_root, body);
    // Only proves the file is a complete, static image within the artwork import rules.
    const CancelFlag decode_cancel = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
    // The span points into body without copying, so body must stay unchanged until the decoder
    // returns. Of the decoded image only success or failure is used.
    auto decoded = import_image_source_when_free(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), decode_cancel);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // The last look at cancel: once storing begins, the call runs on to its end.
    if (is_cancelled(cancel)) return fail(kCollectionDownloadCancelledText);

    // staged.get() lends the staged file; staged itself stays the owner until this function
    // returns.
    if (auto stored = store_collection_asset(source.locks, source.library_root, *path, body, staged.get());
        !stored) {
        return std::unexpected(std::move(stored.error()));
    }
    // The index is written after the file, so a failed store leaves no new entry for artwork that
    // isn't there. Thumbnails and previews get no entry.
    if (artwork) {
        if (auto recorded = record_cached_collection_item(source.locks, source.library_root, item); !recorded) {
            return std::unexpected(std::move(recorded.error()));
        }
    }
    // The bytes as the host sent them, not an image encoded again, so they still have the approved
    // digest.
    return body;
}

}  // namespace corv
