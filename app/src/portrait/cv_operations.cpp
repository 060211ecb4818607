/*
 * Guards each call into the CV provider: sizes and values are checked first, the entry then fills
 * a fixed-size plane, and a non-zero status becomes an error text. Float planes coming back are
 * checked again before a caller sees them, while byte planes are returned as the provider wrote
 * them. The value checks share all_within, which picks a vector width at run time. The wrappers
 * take entries already found, so resolve_cv_provider_entries has to succeed before they are used.
 */
#include "portrait/cv_operations.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/finite_range.hpp"
#include "common/utf8_text.hpp"
#include "portrait/portrait_planes.hpp"

namespace corv {
namespace {

// A square of 512 * 512 values.
constexpr std::size_t kSubjectAlphaSize = 262144;
constexpr std::size_t kPathMinPoints = 2;
constexpr std::size_t kPathMaxPoints = 5000;
constexpr double kPathMaxCoordinate = 10000.0;

// Four and eight floats as one value; a comparison gives each lane all ones or zero.
typedef float Float4 __attribute__((vector_size(16)));
typedef std::int32_t Lanes4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));
typedef std::int32_t Lanes8 __attribute__((vector_size(32)));

// Checks one by one the values from i on that fill no whole vector step: at most 15 after the AVX
// loop and 3 after the other. With nothing left it answers true, so an empty plane passes and
// callers test the size themselves.
bool within_tail(std::span<const float> plane, std::size_t i, float lo, float hi) {
    bool all = true;
    for (; i < plane.size(); ++i) all = all && finite_within(plane[i], lo, hi);
    return all;
}

// Sixteen values a step where the processor has AVX (two independent lanes of eight).
__attribute__((target("avx"))) bool all_within_avx(std::span<const float> plane, float lo, float hi) {
    const Float8 low = {lo, lo, lo, lo, lo, lo, lo, lo};
    const Float8 high = {hi, hi, hi, hi, hi, hi, hi, hi};
    // Each lane starts as all ones and is only ever and-ed, so a single value out of range leaves
    // its lane at zero to the end. A NaN fails both comparisons and clears its lane too.
    Lanes8 ok0 = ~Lanes8{};
    Lanes8 ok1 = ~Lanes8{};
    std::size_t i = 0;
    // A plane of 409,600 values takes exactly 25,600 steps and leaves no tail.
    for (; i + 16 <= plane.size(); i += 16) {
        Float8 a;
        Float8 b;
        // Copied rather than read through a vector pointer, since the span need not be aligned to
        // 32 bytes.
        std::memcpy(&a, plane.data() + i, sizeof a);
        std::memcpy(&b, plane.data() + i + 8, sizeof b);
        ok0 &= (a >= low) & (a <= high);
        ok1 &= (b >= low) & (b <= high);
    }
    const Lanes8 ok = ok0 & ok1;
    bool all = true;
    for (int k = 0; k < 8; ++k) all = all && ok[k] != 0;
    return all && within_tail(plane, i, lo, hi);
}

// The checks of a whole plane, many values at a time: every value in lo ... hi (a float compares
// with a float bound as with its double), or every value finite (within the largest float either
// way, which no NaN is).
bool all_within(std::span<const float> plane, float lo, float hi) {
    // The processor is asked at run time, and the AVX function may be entered only after this
    // test. Both routes accept the same planes.
    if (__builtin_cpu_supports("avx")) return all_within_avx(plane, lo, hi);
    const Float4 low = {lo, lo, lo, lo};
    const Float4 high = {hi, hi, hi, hi};
    Lanes4 ok = {-1, -1, -1, -1};
    std::size_t i = 0;
    for (; i + 4 <= plane.size(); i += 4) {
        Float4 v;
        std::memcpy(&v, plane.data() + i, sizeof v);
        ok &= (v >= low) & (v <= high);
    }
    return ok[0] && ok[1] && ok[2] && ok[3] && within_tail(plane, i, lo, hi);
}

bool all_finite(std::span<const float> plane) {
    // Infinity lies beyond the largest float, so these bounds refuse it as well as NaN.
    return all_within(plane, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max());
}

// Leaves out untouched and answers false when the name is not found.
template <class Fn>
bool resolve_entry(const std::function<void*(const char*)>& lookup, const char* name, Fn& out) {
    void* address = lookup(name);
    if (!address) return false;
    static_assert(sizeof(Fn) == sizeof(void*));
    // The address is copied as bytes because standard C++ does not promise a cast from an object
    // pointer to a function pointer; the assertion above ensures the sizes agree.
    std::memcpy(&out, &address, sizeof out);
    return true;
}

}  // namespace

std::expected<CvProviderEntries, std::string> resolve_cv_provider_entries(
    const std::function<void*(const char*)>& lookup) {
    CvProviderEntries e;
    // The chain stops at the first name not found; the partly filled entries are then dropped.
    const bool all = resolve_entry(lookup, "kv_cv_gaussian640", e.gaussian640) &&
                     resolve_entry(lookup, "kv_cv_distance640", e.distance640) &&
                     resolve_entry(lookup, "kv_cv_alpha512_to640", e.alpha512_to640) &&
                     resolve_entry(lookup, "kv_cv_rgb256", e.rgb256) &&
                     resolve_entry(lookup, "kv_cv_prob640", e.prob640) &&
                     resolve_entry(lookup, "kv_cv_path640", e.path640) &&
                     resolve_entry(lookup, "kv_cv_dilate640", e.dilate640);
    if (!all) return std::unexpected(std::string("Native CV ABI missing"));
    return e;
}

std::expected<BytePlane, std::string> rasterize_path640(kv_cv_path640_fn entry, std::span<const LandmarkPoint> points,
                                                        std::int32_t mode, std::int32_t width) {
    const std::string refused = "Unsupported source-supported path";
    if (points.size() < kPathMinPoints || points.size() > kPathMaxPoints) return std::unexpected(refused);
    std::vector<double> flat;
    flat.reserve(points.size() * 2);
    for (const LandmarkPoint& p : points) {
        if (!finite_within(p.x, -kPathMaxCoordinate, kPathMaxCoordinate) ||
            !finite_within(p.y, -kPathMaxCoordinate, kPathMaxCoordinate)) {
            return std::unexpected(refused);
        }
        flat.push_back(p.x);
        flat.push_back(p.y);
    }
    // The path kernels set pixels and leave the others as they find them, so the plane has to
    // start at zero.
    BytePlane out(kPortraitPlaneSize, 0);
    // The count is of points, not of doubles: three points pass six doubles and a count of 3.
    const std::int32_t status = entry(flat.data(), points.size(), mode, width, out.data(), out.size());
    if (status != 0) return std::unexpected("Native rasterization refused:" + std::to_string(status));
    return out;
}

std::expected<BytePlane, std::string> dilate_mask640(kv_cv_dilate640_fn entry, std::span<const std::uint8_t> mask,
                                                     std::int32_t size) {
    // Only the length is checked, because the dilation kernel takes any non-zero byte as set.
    if (mask.size() != kPortraitPlaneSize) return std::unexpected(std::string("Expected gray640 mask"));
    BytePlane out(kPortraitPlaneSize, 0);
    const std::int32_t status = entry(mask.data(), mask.size(), size, out.data(), out.size());
    if (status != 0) return std::unexpected("Native dilation refused:" + std::to_string(status));
    return out;
}

std::expected<FloatPlane, std::string> gaussian_blur640(kv_cv_gaussian640_fn entry, std::span<const float> plane,
                                                        double sigma) {
    // Size and sigma share one text and are tested before the scan of the values, so a short plane
    // is never reported as a value error.
    if (plane.size() != kPortraitPlaneSize || !finite_within(sigma, 0.5, 7.0)) {
        return std::unexpected(std::string(kGaussianInputText));
    }
    if (!all_within(plane, 0.0f, 255.0f)) return std::unexpected(std::string("Gaussian values outside validated domain"));
    FloatPlane out(kPortraitPlaneSize, 0.0f);
    const std::int32_t status = entry(plane.data(), plane.size(), sigma, out.data(), out.size());
    if (status != 0) return std::unexpected("Native Gaussian refused: " + std::to_string(status));
    // The status was 0 here, so an ending of 0 marks unusable output, whereas any other number is
    // the provider's own status.
    if (!all_finite(out)) return std::unexpected(std::string("Native Gaussian refused: 0"));
    return out;
}

std::expected<FloatPlane, std::string> distance_field640(kv_cv_distance640_fn entry,
                                                         std::span<const std::uint8_t> mask) {
    if (mask.size() != kPortraitPlaneSize) return std::unexpected(std::string("Expected binary640 mask"));
    // One pass without an early exit, which the compiler widens.
    std::uint8_t other = 0;
    // Collects whether any byte is above 1; the bytes themselves are not or-ed, and the verdict is
    // read once after the loop.
    for (const std::uint8_t b : mask) other |= b > 1 ? 1 : 0;
    if (other != 0) return std::unexpected(std::string("Expected binary640 mask"));
    FloatPlane out(kPortraitPlaneSize, 0.0f);
    const std::int32_t status = entry(mask.data(), mask.size(), out.data(), out.size());
    if (status != 0) return std::unexpected("Native distance refused: " + std::to_string(status));
    // Refuses negative, infinite and NaN distances. A mask with no unset pixel still passes, as
    // the kernel writes the finite 1000 there.
    if (!all_within(out, 0.0f, std::numeric_limits<float>::max())) {
        return std::unexpected(std::string("Native distance refused: 0"));
    }
    return out;
}

std::expected<std::vector<float>, std::string> resize_subject_alpha(kv_cv_alpha512_to640_fn entry,
                                                                    std::span<const float> alpha) {
    // The size is tested first, so a plane of the wrong length is refused without being scanned.
    if (alpha.size() != kSubjectAlphaSize || !all_within(alpha, 0.0f, 1.0f))
        return std::unexpected(std::string("Expected bounded P12 sigmoid512"));
    const std::string refused = "Native P12 alpha resize refused";
    std::vector<float> out(kPortraitPlaneSize, 0.0f);
    if (entry(alpha.data(), alpha.size(), out.data(), out.size()) != 0) return std::unexpected(refused);
    // Values outside 0 ... 1 are refused, not clamped, and share the text of a failed call, which
    // carries no status.
    if (!all_within(out, 0.0f, 1.0f)) return std::unexpected(refused);
    return out;
}

std::string native_error_text(std::span<const char> buffer) {
    const std::string_view bytes(buffer.data(), buffer.size());
    // Without a zero byte find gives npos, and substr then takes the whole buffer, so an
    // unterminated text is not read past its end.
    return utf8_lossy(bytes.substr(0, bytes.find('\0')));
}

}  // namespace corv
