/*
 * Builds a project's effective settings by reading the built-in template text into JSON and
 * assigning the project's own options over it. The template is parsed anew on each call, so one
 * project's values cannot carry over into the next result.
 */
#include "document/default_project_options.hpp"

#include "common/json.hpp"

#include "common/json_reader.hpp"

namespace corv {

const std::string_view kDefaultProjectOptionsText =
    "{\r\n"
    "  \"width\": 254,\r\n"
    "  \"height\": 254,\r\n"
    "  \"size\": \"SS10\",\r\n"
    "  \"diameter\": 2.8,\r\n"
    "  \"holeExtra\": 0.2,\r\n"
    "  \"gap\": 0.6,\r\n"
    "  \"spaceX\": 0,\r\n"
    "  \"spaceY\": 0,\r\n"
    "  \"density\": 100,\r\n"
    "  \"detail\": 65,\r\n"
    "  \"threshold\": 220,\r\n"
    "  \"edge\": 35,\r\n"
    "  \"minFeature\": 1,\r\n"
    "  \"mode\": \"fill\",\r\n"
    "  \"colors\": 1,\r\n"
    "  \"invert\": false,\r\n"
    "  \"ignoreWhite\": true,\r\n"
    "  \"white\": 245,\r\n"
    "  \"brightness\": 0,\r\n"
    "  \"contrast\": 0,\r\n"
    "  \"rotation\": 0,\r\n"
    "  \"scale\": 100,\r\n"
    "  \"offsetX\": 0,\r\n"
    "  \"offsetY\": 0,\r\n"
    "  \"cropL\": 0,\r\n"
    "  \"cropR\": 0,\r\n"
    "  \"cropT\": 0,\r\n"
    "  \"cropB\": 0,\r\n"
    "  \"text\": \"SHINE\",\r\n"
    "  \"font\": \"Arial\",\r\n"
    "  \"fontSize\": 150,\r\n"
    "  \"bold\": true,\r\n"
    "  \"letterSpacing\": 3,\r\n"
    "  \"bagPrice\": 8,\r\n"
    "  \"bagQty\": 1440\r\n"
    "}\r\n";

std::expected<nlohmann::json, std::string> parse_default_project_options() {
    auto parsed = read_json(kDefaultProjectOptionsText);
    if (!parsed) return std::unexpected(parsed.error().text());
    if (!parsed->is_object()) return std::unexpected(std::string("default options are not an object"));
    return std::move(*parsed);
}

void overlay_project_options(nlohmann::json& base, const nlohmann::json& options) {
    // Options holding only "gap": 1 turn the template's 0.6 into 1 and leave the rest alone; a
    // null value replaces a default too, it does not remove it. The base must be an object or
    // null, as indexing any other kind by name throws.
    for (auto it = options.begin(); it != options.end(); ++it) base[it.key()] = it.value();
}

std::expected<nlohmann::json, std::string> effective_project_options(const nlohmann::json& body,
                                                                     std::string_view invalid_defaults,
                                                                     std::string_view missing) {
    auto options = parse_default_project_options();
    // Checked before the body, so this sentence wins when both failures apply.
    if (!options) return std::unexpected(std::string(invalid_defaults));
    // For a body that is not an object, end() stands for a failed lookup, and the test below stops
    // before dereferencing it.
    const auto found = body.is_object() ? body.find("options") : body.end();
    if (found == body.end() || !found->is_object()) return std::unexpected(std::string(missing));
    overlay_project_options(*options, *found);
    return options;
}

}  // namespace corv
