/*
 * Answers the package status query as JSON text built by hand, one member at a time. A caller
 * first goes through the busy gate, which yields either a finished reply or a hold on the status
 * flag; with the hold, it resolves root, pins and installed status in turn, and the first failure
 * ends the query with its code.
 */
#include "portrait/package_status.hpp"

#include "common/ordered_json_writer.hpp"
#include "portrait/runtime_prerequisites.hpp"

namespace corv {
namespace {

// A lone "{" has size 1, so the first member gets no comma and later ones do. The key is written
// unescaped and must be plain text; the value's quotes come from append_json_string.
void add_text(std::string& out, std::string_view key, std::string_view value) {
    out += out.size() > 1 ? ",\"" : "\"";
    out += key;
    out += "\":";
    append_json_string(out, value);
}

void add_raw(std::string& out, std::string_view key, std::string_view value) {
    out += out.size() > 1 ? ",\"" : "\"";
    out += key;
    out += "\":";
    out += value;
}

}  // namespace

std::string write_busy_status_reply() {
    std::string out = "{";
    add_text(out, "packageId", kEarlierPackageId);
    add_raw(out, "privateOnly", "true");
    add_text(out, "state", "busy");
    return out + "}";
}

std::variant<std::string, PortraitFlagHold> begin_status_query(PortraitJobs& jobs) {
    // The package flag is tested first so that a refusal there leaves the status flag untouched;
    // setting it without returning a hold would leave later queries busy.
    if (is_cancelled(jobs.package_operation) || jobs.status_query->exchange(true)) return write_busy_status_reply();
    return PortraitFlagHold(jobs.status_query);
}

std::string write_package_status_reply(const PackageStatus& status, bool runtime_ready, std::uint64_t download_bytes) {
    const bool upgrade = status.state == "installed" && status.package_id != kCurrentPackageId;
    std::string out = "{";
    // Members in ascending byte order of their names, as every object the host builds.
    add_raw(out, "bytes", std::to_string(status.bytes));
    add_raw(out, "downloadAvailable", "true");
    add_raw(out, "downloadBytes", std::to_string(download_bytes));
    add_raw(out, "installationAvailable", "true");
    add_text(out, "packageId", status.package_id);
    add_raw(out, "privateOnly", status.private_only ? "true" : "false");
    add_raw(out, "runtimeReady", runtime_ready ? "true" : "false");
    add_text(out, "source", status.source);
    add_text(out, "state", upgrade ? "upgrade-available" : status.state);
    // Sorts after "state", so appending it last keeps the byte order.
    if (upgrade) add_text(out, "upgradeFromPackageId", status.package_id);
    return out + "}";
}

std::string write_status_failure(std::string_view code) {
    std::string out = "{";
    add_text(out, "code", code);
    return out + "}";
}

std::expected<std::string, std::string> package_status_reply(std::string_view identifier,
                                                             const PortraitPackageSettings& settings) {
    auto root = package_settings_root(settings, identifier);
    if (!root) return std::unexpected(std::string(kStatusRootCode));
    auto pins = package_settings_pins(settings);
    if (!pins) return std::unexpected(std::string(kStatusManifestCode));
    auto status = query_package_status(*root, *pins);
    // Shares its code with unreadable pins, so the caller cannot tell the two apart.
    if (!status) return std::unexpected(std::string(kStatusManifestCode));
    // A failed runtime check only makes runtimeReady false.
    return write_package_status_reply(*status, check_visual_cpp_runtime().has_value(), pins->package_bytes);
}

}  // namespace corv
