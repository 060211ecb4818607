/*
 * Turns the collection host's catalog reply into checked items, with the local cache index as the
 * answer when that can't be done. fetch_collection_catalog reads the index first, sends the
 * request, hands a 200 JSON body to read_collection_catalog_body and then marks the items whose
 * artwork is cached. collection_catalog_reply_json writes the result as text, and
 * OfferedCollectionItems keeps an online list for later lookups by id. The fetch doesn't fill that
 * list itself: its caller has to pass the result to remember. The list is the one state here that
 * outlives a call, and its mutex guards it.
 */
#include "collection/collection_catalog.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/json.hpp"

#include "collection/collection_cache.hpp"
#include "common/color_text.hpp"
#include "common/json_reader.hpp"
#include "library/catalog_json_writer.hpp"
#include "library/catalog_members.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCatalogTimeoutSeconds = 15;

// Counts bytes, not characters: a title of 60 two-byte UTF-8 letters is 120 bytes and fails a
// limit of 100. Empty text fails too, so each field checked with it is required.
bool text_within(std::string_view text, std::size_t most) { return !text.empty() && text.size() <= most; }

bool rejects(std::string_view reason, std::string& out) {
    out = "Catalog failed integrity validation: ";
    out.append(reason);
    return false;
}

}  // namespace

// Judges one entry by itself. That an id occurs once can only be seen across the whole list, so
// read_collection_catalog_body checks it. The access words are compared exactly, case included.
bool is_acceptable_catalog_entry(const CollectionItem& item) {
    return is_collection_item_id(item.id) && text_within(item.title, 100) && text_within(item.category, 100) &&
           text_within(item.rights, 500) && item.version >= 1 &&
           (item.access == "premium" || item.access == "included") &&
           is_valid_asset_meta(item.artwork, kCollectionArtworkLimit) &&
           is_valid_asset_meta(item.thumbnail, kCollectionPreviewLimit);
}

std::expected<std::vector<CollectionItem>, std::string> read_collection_catalog_body(std::string_view body) {
    std::string reason;
    const auto refuse = [&](std::string_view why) {
        rejects(why, reason);
        return std::unexpected(reason);
    };
    // The size is checked before parsing, so the parser never gets more than
    // kCollectionCatalogLimit bytes.
    if (body.empty() || body.size() > kCollectionCatalogLimit) return refuse("Catalog response exceeds size limit");
    const auto document = read_json(body);
    if (!document) return refuse("Malformed catalog JSON");
    const nlohmann::json& v = *document;
    if (!v.is_object()) return refuse("Unsupported catalog schema");
    const auto schema = v.find("schema");
    // The integer test comes first because the JSON comparison alone would also accept 1.0.
    if (schema == v.end() || !schema->is_number_integer() || *schema != 1) return refuse("Unsupported catalog schema");
    const auto listed = v.find("items");
    if (listed == v.end() || !listed->is_array() || listed->size() > kCollectionCatalogEntryLimit) {
        return refuse("Invalid catalog items array");
    }
    std::vector<CollectionItem> items;
    items.reserve(listed->size());
    std::unordered_set<std::string> ids;
    for (const nlohmann::json& element : *listed) {
        auto item = read_collection_item(element);
        if (!item) return refuse("Invalid catalog entry");
        // One bad or repeated entry refuses the whole catalog; no shortened list is returned. The
        // id enters the set only after the entry's own checks have passed.
        if (!is_acceptable_catalog_entry(*item) || !ids.insert(item->id).second) {
            return refuse("Catalog contains invalid or unsafe entry");
        }
        item->qualification = verified_qualification(*item);
        // Whatever the body said about the cache is overwritten: only fetch_collection_catalog,
        // which has read the local index, can mark an item as cached.
        item->cached_artwork = false;
        item->cached_at.reset();
        item->origin = kCollectionCacheOrigin;
        items.push_back(std::move(*item));
    }
    return items;
}

bool is_media_type(std::string_view value, std::string_view media_type) {
    // A bad character anywhere, even in the parameters, empties the value, so it no longer matches
    // a non-empty type. This must run before the cut at the semicolon. For "Application/JSON ;
    // charset=utf-8" the cut leaves "Application/JSON ", the trimming drops the last blank, and
    // the comparison ignores case.
    if (!std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 32 && c <= 126); })) value = {};
    value = value.substr(0, value.find(';'));
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    return equal_ignoring_ascii_case(value, media_type);
}

void OfferedCollectionItems::remember(const CollectionCatalogResult& result) {
    // An online result with no items still replaces the list and so empties it.
    if (result.online) replace(result.items);
}

void OfferedCollectionItems::replace(const std::vector<CollectionItem>& items) {
    // The new map is filled before the lock is taken, so a find on another thread waits only for
    // the swap. As fresh is declared before the lock, the old designs it holds after the swap are
    // freed once the mutex is released. If an id came twice, emplace would keep the first.
    std::unordered_map<std::string, CollectionItem> fresh;
    fresh.reserve(items.size());
    for (const CollectionItem& item : items) fresh.emplace(item.id, item);
    std::lock_guard lock(mutex_);
    items_.swap(fresh);
}

std::optional<CollectionItem> OfferedCollectionItems::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const auto found = items_.find(std::string(id));
    if (found == items_.end()) return std::nullopt;
    // Returns a copy, made under the lock, which stays valid when a later replace drops the
    // design.
    return found->second;
}

std::expected<std::string, std::string> collection_catalog_reply_json(const CollectionCatalogResult& result) {
    std::string text;
    CatalogJsonWriter out(text, false);
    // Names and values are paired by position: the order here must stay that of the std::tie
    // below.
    constexpr std::array<std::string_view, 5> kHeadNames{"configured", "online", "statusCode", "notice",
                                                         "endpointMode"};
    out.begin_object();
    bool ok = write_members(
        out, kHeadNames,
        std::tie(result.configured, result.online, result.status_code, result.notice, result.endpoint_mode));
    out.key("items");
    out.begin_array();
    for (const CollectionItem& item : result.items) {
        out.element();
        // The write stands before "&& ok" so that it runs for each item even after an earlier one
        // failed; the other way round, element() would be called with no value following. The
        // failure is remembered and reported once the object is closed.
        ok = write_collection_item(out, item) && ok;
    }
    out.end_array();
    out.key("cachedCount");
    out.unsigned_number(result.cached_count);
    out.end_object();
    if (!ok) return std::unexpected(std::string("Cannot encode collection catalog"));
    return text;
}

CollectionCatalogResult fetch_collection_catalog(const CollectionSettings& settings, const fs::path& library_root) {
    CollectionCatalogResult result;
    // The cached designs are the offline answer of every failure below; an unreadable index is
    // an empty cache here.
    std::vector<CollectionItem> cached = read_collection_cache_index(library_root).value_or(std::vector<CollectionItem>{});
    // Keys and pointers refer into the elements of cached, so that vector must not be changed
    // while this map is in use.
    std::unordered_map<std::string_view, const CollectionItem*> cached_by_id;
    // If the index holds an id twice, the later entry wins, as in the backward search of
    // offered_entry.
    for (const CollectionItem& item : cached) cached_by_id[item.id] = &item;
    // Counts distinct ids over the whole index, also when online, where some of them may be absent
    // from the listed items.
    result.cached_count = cached_by_id.size();

    // Moves both cached and result away, so it may be called once at most and its value has to be
    // returned at once.
    const auto offline = [&](std::uint16_t status, std::string notice) {
        result.online = false;
        result.status_code = status;
        result.notice = std::move(notice);
        result.items = std::move(cached);
        return std::move(result);
    };

    const auto endpoint = resolve_collection_endpoint(settings);
    if (!endpoint) {
        result.endpoint_mode = "unconfigured";
        return offline(0,
                       "Online Corvenstead Collection endpoint is not configured for this build. Your personal "
                       "library and any previously cached designs remain available offline.");
    }
    result.configured = true;
    result.endpoint_mode = endpoint->mode;
    auto client = build_collection_client(settings, kCatalogTimeoutSeconds, *endpoint);
    if (!client) {
        return offline(503, "Secure transport client unavailable. Showing locally cached collection items only.");
    }
    const auto wants_body = [](const HttpsResponseHead& head) {
        return head.status == 200 && is_media_type(head.header("Content-Type").value_or(""), "application/json");
    };
    auto response = send_collection_request(*client, collection_request_address(*endpoint, "/v1/catalog"),
                                            kCollectionCatalogLimit, std::make_shared<std::atomic<bool>>(false),
                                            wants_body);
    if (!response) {
        // Status 0 stands for no usable HTTP answer from the host; other request failures are
        // reported as 502 with their own sentence.
        if (response.error().transport) {
            return offline(0,
                           "Unable to reach the Corvenstead Collection service (offline or timeout). Showing "
                           "locally cached items only.");
        }
        return offline(502, std::move(response.error().sentence));
    }
    const long status = response->head.status;
    if (status == 429) return offline(429, "Collection service rate limit reached. Wait briefly and retry.");
    if (status != 200) {
        // The clamp keeps the narrowing from wrapping: 70000 becomes 65535, where a bare cast
        // would give 4464. The notice still shows the number as received.
        return offline(static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L)),
                       "Collection service returned status " + std::to_string(status) +
                           ". Personal files remain available offline.");
    }
    // The status is 200 by now, so an unread body comes down to the content type that wants_body
    // turned away.
    if (!response->body_read) return offline(502, "Collection catalog returned an unexpected content type.");

    auto items = read_collection_catalog_body(response->body);
    if (!items) return offline(502, std::move(items.error()));
    // Joins the catalog with the index by id. An item counts as cached only if the artwork digest
    // is the same too: after the host changes a design's artwork, the recorded copy is of the old
    // one and the item stays unmarked. Cached designs that the catalog no longer lists are not
    // added.
    if (!cached_by_id.empty()) {
        for (CollectionItem& item : *items) {
            const auto found = cached_by_id.find(item.id);
            if (found == cached_by_id.end() || found->second->artwork.sha256 != item.artwork.sha256) continue;
            item.cached_artwork = true;
            item.cached_at = found->second->cached_at;
        }
    }
    const std::size_t count = items->size();
    result.online = true;
    result.status_code = 200;
    // One item gives "1 approved design available.", none gives "0 approved designs available."
    result.notice = "Connected (" + result.endpoint_mode + ") \u00b7 " + std::to_string(count) + " approved design" +
                    (count == 1 ? "" : "s") + " available.";
    result.items = std::move(*items);
    return result;
}

}  // namespace corv
