#pragma once
// The pins of the optional portrait resource package: the manifest of each package the program
// knows (every file's path, exact size and SHA-256), the current package file's own length and
// digest, and the engine's digests of its runtime files. All come from one source,
// pins/portrait-pins.json, through the build's generator, so they cannot disagree. They are
// compiled in and compared, never computed; tests hand their own through a PortraitPins value.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corv {

inline constexpr std::string_view kCurrentPackageId = "p06-p12-mi02-v3-notices";
inline constexpr std::string_view kEarlierPackageId = "p06-p12-mi02-v2";

inline constexpr std::string_view kPackageRefusedText =
    "The Divererara package is incomplete, incompatible or altered. Nothing was installed. Download the matching "
    "package again and retry.";
inline constexpr std::string_view kPackageInstallFailedText =
    "The Divererara resources could not be installed. Check free disk space and folder access, then retry. Existing "
    "projects and the application were not changed.";
inline constexpr std::string_view kResourceConfigurationUnavailableText = "Resource configuration unavailable";

inline constexpr std::size_t kMaxPinnedFiles = 32;
inline constexpr std::uint64_t kMaxPinnedBytes = 330'000'000;
inline constexpr std::size_t kMaxPackagePathBytes = 179;

struct Pin {
    std::string path;  // relative, "/" separated
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
};

// One package's manifest; its files in the order they are verified.
struct Pins {
    std::uint32_t schema = 0;
    std::string package_id;
    bool private_only = false;
    std::vector<Pin> files;
};

struct PortraitPins {
    Pins current;
    Pins earlier;
    std::uint64_t package_bytes = 0;  // the current package file's length; 0 offers no download
    std::string package_sha256;
};

// A runtime file of the engine: its file name in MI02_Assets/, pinned digest and size bound.
struct RuntimeFilePin {
    std::string_view file_name;
    std::string_view sha256;
    std::uint64_t size_bound;
};

// The generated values (pins/portrait-pins.json).
extern const std::string_view kCurrentManifestText;
extern const std::string_view kEarlierManifestText;
extern const std::uint64_t kCurrentPackageBytes;
extern const std::string_view kCurrentPackageSha256;
// In the engine's order: CV provider, inference runtime, subject model, MediaPipe library, face
// task, semantic model, then the providers file beside the runtime.
extern const std::array<RuntimeFilePin, 7> kRuntimeFilePins;

// At most 179 bytes; "MI02_Assets/" or "NOTICES/" first; only ASCII letters, digits, "-", ".",
// "/" and "_"; no empty, "." or ".." component.
bool is_allowed_package_path(std::string_view path);

// The package sentence for the first check that fails: schema 1, a known id, private only, 1 to 32
// files; each path allowed and unique, each size at least 1, each digest 64 lower-case hex digits;
// sizes summing to at most 330,000,000.
std::expected<void, std::string> validate_pins(const Pins& pins);

// Reads a manifest text: only the four keys and the three per file, each once and of its type.
// Any other text: "Resource configuration unavailable". Validation is separate.
std::expected<Pins, std::string> read_pins_text(std::string_view text);

// The embedded layout: two-space indentation, CR LF line ends, keys in their order.
std::string write_pins_text(const Pins& pins);

// The embedded manifests read and validated.
std::expected<Pins, std::string> load_current_manifest();
std::expected<Pins, std::string> load_earlier_manifest();

// What production passes everywhere pins are taken: the compiled-in manifests and package values.
std::expected<PortraitPins, std::string> compiled_portrait_pins();

}  // namespace corv
