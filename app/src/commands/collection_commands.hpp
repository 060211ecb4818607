#pragma once
// The online collection's commands: the catalog with the cache state, one design's thumbnail or
// preview, downloading a design's artwork into the cache as a cancellable job, stopping such a
// job and removing a cached design (the work: collection/).

#include <expected>
#include <string>

#include "shell/command_table.hpp"

namespace corv {

// collection_catalog_v1, collection_thumbnail_v1, collection_download_v1, collection_cancel_v1,
// collection_cache_remove_v1.
std::expected<void, std::string> register_collection_commands(CommandTable& table);

}  // namespace corv
