#include "portrait/brightness_quantiles.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corv {
namespace {

// The quantile of a fraction from the order statistics `at` gives (the k-th smallest value).
template <class At>
double interpolated_at(std::size_t size, double fraction, At&& at) {
    const std::size_t last = size - 1;
    const double pos = fraction * static_cast<double>(last);
    const double fl = std::floor(pos);
    const std::size_t i = fl < 0 ? 0 : static_cast<std::size_t>(fl);
    const std::size_t j = std::min(i + 1, last);
    const double f = pos - static_cast<double>(i);
    const double a = at(i);
    const double b = j == i ? a : at(j);
    return f >= 0.5 ? b - (1.0 - f) * (b - a) : a + f * (b - a);
}

// Order statistics of one list of values, which it reorders: each is found among the values that
// the statistics found before leave between them, since a statistic's place holds it with every
// smaller value before and every larger one after.
class OrderStatistics {
public:
    explicit OrderStatistics(std::vector<float>& values) : values_(values) {}

    double at(std::size_t k) {
        std::size_t lo = 0;
        std::size_t hi = values_.size();
        for (std::size_t n = 0; n < count_; ++n) {
            const std::size_t p = placed_[n];
            if (p == k) return values_[k];
            if (p < k) lo = std::max(lo, p + 1);
            else hi = std::min(hi, p);
        }
        const auto first = values_.begin();
        std::nth_element(first + static_cast<std::ptrdiff_t>(lo), first + static_cast<std::ptrdiff_t>(k),
                         first + static_cast<std::ptrdiff_t>(hi));
        if (count_ < placed_.size()) placed_[count_++] = k;
        return values_[k];
    }

    double interpolated(double fraction) {
        return interpolated_at(values_.size(), fraction, [this](std::size_t k) { return at(k); });
    }

private:
    std::vector<float>& values_;
    std::array<std::size_t, 4> placed_{};
    std::size_t count_ = 0;
};

// The portrait's regions list gray levels (the integers 0 ... 255) or tones (level / 255 as a
// float): order statistics of such a list come from a count of each distinct value instead of a
// selection. Equal floats are the same value, so the k-th smallest is the same float either way. A
// list with any other value, or a negative zero (equal to zero, yet another float), is left to the
// selection.
class LevelCounts {
public:
    // Counts the values; false when some value is neither a level nor a tone.
    bool count(std::span<const float> values) {
        const std::array<float, kLevels>& tone = tones();
        for (const float v : values) {
            if (std::signbit(v)) return false;
            const int level = static_cast<int>(v);
            if (static_cast<float>(level) == v) {
                ++counts_[static_cast<std::size_t>(level)];
                continue;
            }
            const long k = std::lrint(static_cast<double>(v) * 255.0);
            if (k < 0 || k >= kLevels || tone[static_cast<std::size_t>(k)] != v) return false;
            ++counts_[kLevels + static_cast<std::size_t>(k)];
        }
        return true;
    }

    // The k-th smallest value counted.
    double at(std::size_t k) const {
        std::size_t below = 0;
        for (const std::uint16_t key : ascending()) {
            below += counts_[key];
            if (below > k) return key < kLevels ? static_cast<double>(key) : tones()[key - kLevels];
        }
        return 0;  // k is below the count
    }

private:
    static constexpr int kLevels = 256;
    static const std::array<float, kLevels>& tones() {
        static const std::array<float, kLevels> t = [] {
            std::array<float, kLevels> out{};
            for (int k = 0; k < kLevels; ++k) out[static_cast<std::size_t>(k)] = static_cast<float>(k) / 255.0f;
            return out;
        }();
        return t;
    }
    // The keys (levels, then tones) in ascending order of their values.
    static const std::array<std::uint16_t, 2 * kLevels>& ascending() {
        static const std::array<std::uint16_t, 2 * kLevels> order = [] {
            std::array<std::uint16_t, 2 * kLevels> out{};
            for (std::size_t key = 0; key < out.size(); ++key) out[key] = static_cast<std::uint16_t>(key);
            const auto value = [](std::uint16_t key) {
                return key < kLevels ? static_cast<float>(key) : tones()[key - kLevels];
            };
            std::stable_sort(out.begin(), out.end(), [&](std::uint16_t a, std::uint16_t b) { return value(a) < value(b); });
            return out;
        }();
        return order;
    }
    std::array<std::uint32_t, 2 * kLevels> counts_{};
};

// Lists this long take the grouped selection below.
constexpr std::size_t kGroupedValues = 4096;

// Order statistics of a long list of values none of which has its sign bit set, whose bit patterns
// then order as the values do: a count of each value's leading bits finds the group of patterns
// that holds the k-th smallest value, and the selection runs within that group alone. The k-th
// smallest value is one float whatever finds it.
class GroupedStatistics {
public:
    // False when some value has its sign bit set (a negative zero).
    bool count(std::span<const float> values) {
        values_ = values;
        starts_.assign(kGroups + 1, 0);
        for (const float v : values) {
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
            if ((bits >> 31) != 0) return false;
            ++starts_[(bits >> kShift) + 1];
        }
        for (std::size_t g = 1; g <= kGroups; ++g) starts_[g] += starts_[g - 1];
        return true;
    }

    // The k-th smallest value counted (k below the count).
    double at(std::size_t k) {
        const std::size_t g = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), k) - starts_.begin()) - 1;
        Group* group = nullptr;
        for (std::size_t n = 0; n < used_; ++n) {
            if (groups_[n].index == g) group = &groups_[n];
        }
        if (group == nullptr) {
            if (used_ == groups_.size()) used_ = 0;  // never: a pair of quantiles asks at most four ranks
            group = &groups_[used_++];
            group->index = g;
            group->values.clear();
            group->values.reserve(starts_[g + 1] - starts_[g]);
            for (const float v : values_) {
                if ((std::bit_cast<std::uint32_t>(v) >> kShift) == g) group->values.push_back(v);
            }
        }
        const std::size_t rank = k - starts_[g];
        const auto first = group->values.begin();
        std::nth_element(first, first + static_cast<std::ptrdiff_t>(rank), group->values.end());
        return group->values[rank];
    }

private:
    static constexpr int kShift = 18;
    static constexpr std::size_t kGroups = std::size_t{1} << (31 - kShift);
    struct Group {
        std::size_t index = 0;
        std::vector<float> values;
    };
    std::span<const float> values_;
    std::vector<std::uint32_t> starts_;
    std::array<Group, 4> groups_;
    std::size_t used_ = 0;
};

}  // namespace

std::expected<std::pair<double, double>, std::string> quantile_pair(std::span<const float> values, double p, double q) {
    if (values.empty() || values.size() > kQuantileMaxValues) {
        return std::unexpected(std::string("Invalid source brightness region"));
    }
    for (const float v : values) {
        if (!(v >= 0.0f && v <= 255.0f)) return std::unexpected(std::string("Invalid source brightness region"));
    }
    const auto fraction_ok = [](double f) { return f >= 0.0 && f <= 1.0; };
    if (!fraction_ok(p) || !fraction_ok(q)) return std::unexpected(std::string("Invalid source quantiles"));
    LevelCounts levels;
    if (levels.count(values)) {
        const auto at = [&levels](std::size_t k) { return levels.at(k); };
        return std::pair{interpolated_at(values.size(), p, at), interpolated_at(values.size(), q, at)};
    }
    if (values.size() >= kGroupedValues) {
        GroupedStatistics groups;
        if (groups.count(values)) {
            const auto at = [&groups](std::size_t k) { return groups.at(k); };
            return std::pair{interpolated_at(values.size(), p, at), interpolated_at(values.size(), q, at)};
        }
    }
    std::vector<float> work(values.begin(), values.end());
    OrderStatistics statistics(work);
    const double lower = statistics.interpolated(p);
    const double upper = statistics.interpolated(q);
    return std::pair{lower, upper};
}

namespace {

double logistic(double u, double mid, double steepness) { return 1.0 / (1.0 + std::exp(-steepness * (u - mid))); }

// Four values side by side: the same divisions, clamps and products, lane by lane, and the library's
// exponential of each lane; a value at or below the floor becomes 0.
#if defined(__x86_64__)
[[gnu::always_inline]] __attribute__((target("avx"))) inline __m256d clamp_unit4(__m256d v) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    v = _mm256_blendv_pd(v, zero, _mm256_cmp_pd(v, zero, _CMP_LT_OQ));
    return _mm256_blendv_pd(v, one, _mm256_cmp_pd(v, one, _CMP_GT_OQ));
}

__attribute__((target("avx"))) std::size_t soft_thresholds_avx(double* values, std::size_t count, const LogisticRamp& ramp,
                                                               double floor, double gain) {
    const __m256d vfloor = _mm256_set1_pd(floor);
    const __m256d span = _mm256_set1_pd(std::max(1.0 - floor, 0.05));
    const __m256d mid = _mm256_set1_pd(ramp.mid);
    const __m256d negk = _mm256_set1_pd(-ramp.steepness);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d at0 = _mm256_set1_pd(ramp.at0);
    const __m256d height = _mm256_set1_pd(std::max(ramp.at1 - ramp.at0, 0.000001));
    const __m256d vgain = _mm256_set1_pd(gain);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d x = _mm256_loadu_pd(values + i);
        const __m256d t = clamp_unit4(_mm256_div_pd(_mm256_sub_pd(x, vfloor), span));
        alignas(32) double a[4];
        _mm256_store_pd(a, _mm256_mul_pd(negk, _mm256_sub_pd(t, mid)));
        for (double& e : a) e = std::exp(e);
        const __m256d l = _mm256_div_pd(one, _mm256_add_pd(one, _mm256_load_pd(a)));
        const __m256d n = clamp_unit4(_mm256_div_pd(_mm256_sub_pd(l, at0), height));
        const __m256d r = clamp_unit4(_mm256_mul_pd(n, vgain));
        _mm256_storeu_pd(values + i, _mm256_blendv_pd(r, _mm256_setzero_pd(), _mm256_cmp_pd(x, vfloor, _CMP_LE_OQ)));
    }
    return i;
}
#endif

}  // namespace

LogisticRamp logistic_ramp(double mid, double steepness) {
    return {mid, steepness, logistic(0.0, mid, steepness), logistic(1.0, mid, steepness)};
}

double soft_threshold(double x, const LogisticRamp& ramp, double floor, double gain) {
    if (x <= floor) return 0.0;
    const double t = clamp_unit((x - floor) / std::max(1.0 - floor, 0.05));
    const double n = clamp_unit((logistic(t, ramp.mid, ramp.steepness) - ramp.at0) / std::max(ramp.at1 - ramp.at0, 0.000001));
    return clamp_unit(n * gain);
}

void soft_thresholds(std::span<double> values, const LogisticRamp& ramp, double floor, double gain) {
    std::size_t i = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx")) i = soft_thresholds_avx(values.data(), values.size(), ramp, floor, gain);
#endif
    const double span = std::max(1.0 - floor, 0.05);
    const double height = std::max(ramp.at1 - ramp.at0, 0.000001);
    for (; i < values.size(); ++i) {
        const double x = values[i];
        if (x <= floor) {
            values[i] = 0.0;
            continue;
        }
        const double t = clamp_unit((x - floor) / span);
        const double n = clamp_unit((logistic(t, ramp.mid, ramp.steepness) - ramp.at0) / height);
        values[i] = clamp_unit(n * gain);
    }
}
double soft_threshold(double x, double mid, double steepness, double floor, double gain) {
    if (x <= floor) return 0.0;
    return soft_threshold(x, logistic_ramp(mid, steepness), floor, gain);
}

PowerMemo::PowerMemo(double exponent) : exponent_(exponent) {
    keys_.fill(0);
    values_.fill(std::pow(0.0, exponent));
}

double PowerMemo::raise(std::size_t slot, std::uint64_t bits, double base) {
    keys_[slot] = bits;
    values_[slot] = std::pow(base, exponent_);
    return values_[slot];
}

}  // namespace corv
