/*
 * Converts sRGB channels to Oklab and Oklab back to packed or hex colours, with the power function
 * and the cube root as the two varying parts. Templates in the unnamed namespace hold the
 * arithmetic once, taking the power function as an argument; the public functions choose it from
 * the profile, fix it, or pass on the caller's. Forward, a channel is decoded to linear light and
 * three of them go to oklab_from_linear. Backward, inverse_rgb24 undoes the matrices, encodes,
 * clamps and packs. The one shared object is a constant table, so calls need no order.
 */
#include "color/oklab.hpp"

#include <algorithm>
#include <cmath>

#include "color/cube_root.hpp"
#include "common/float_bits.hpp"
#include "common/portable_math.hpp"

// Products are rounded one by one and sums follow the parentheses (no contraction, no
// re-association): results are compared bit for bit across machines.

namespace corv {

namespace {

// Entry i is the linear value of channel byte i, kept as the bit pattern of a double so that no
// decimal conversion or power function can shift its last bit. The ends are exactly 0.0 and 1.0.
// The size is fixed at 256, so a dropped entry would still compile and leave zeros at the end.
constexpr std::array<std::uint64_t, 256> kLinearBits = {
    0x0000000000000000u, 0x3f33e45677c176f7u, 0x3f43e45677c176f7u, 0x3f4dd681b3a23272u,
    0x3f53e45677c176f7u, 0x3f58dd6c15b1d4b4u, 0x3f5dd681b3a23272u, 0x3f6167cba8c94818u,
    0x3f63e45677c176f7u, 0x3f6660e146b9a5d5u, 0x3f68dd6c15b1d4b4u, 0x3f6b6a31b5259c99u,
    0x3f6e1e31d70c99ddu, 0x3f707c38bf8583a9u, 0x3f71fcc2beed6421u, 0x3f7390ffaf95e279u,
    0x3f753936cc7bc928u, 0x3f76f5addb50c915u, 0x3f78c6a94031b561u, 0x3f7aac6c0fb97351u,
    0x3f7ca7381f9f602bu, 0x3f7eb74e160978d0u, 0x3f806e76bbda92b8u, 0x3f818c2a5a8a8044u,
    0x3f82b4e09b3f0ae3u, 0x3f83e8b7b3bde965u, 0x3f8527cd60af8b85u, 0x3f86723eea8d3709u,
    0x3f87c8292a3db6b3u, 0x3f8929a88d67b521u, 0x3f8a96d91a8016bdu, 0x3f8c0fd67499fab6u,
    0x3f8d94bbdefd740eu, 0x3f8f25a44089883fu, 0x3f9061551372c694u, 0x3f9135f3e4c2cce2u,
    0x3f9210bb8642b172u, 0x3f92f1b8c1ae46bdu, 0x3f93d8f839b79c0bu, 0x3f94c6866b3e9fa4u,
    0x3f95ba6fae794313u, 0x3f96b4c0380d2defu, 0x3f97b5841a1bf3acu, 0x3f98bcc74542addbu,
    0x3f99ca95898dc8b5u, 0x3f9adefa9761c020u, 0x3f9bfa0200597bd9u, 0x3f9d1bb7381aec1fu,
    0x3f9e442595227bcau, 0x3f9f73585185e1b5u, 0x3fa054ad45d76878u, 0x3fa0f31ba386ff26u,
    0x3fa194fcb663747bu, 0x3fa23a55e62a662au, 0x3fa2e32c8e148d11u, 0x3fa38f85fd21eacfu,
    0x3fa43f67766310ffu, 0x3fa4f2d6313fa8d0u, 0x3fa5a9d759ba5ed0u, 0x3fa6647010b254eeu,
    0x3fa722a56c2239eeu, 0x3fa7e47c775d2427u, 0x3fa8a9fa33494b07u, 0x3fa973239698b9ccu,
    0x3faa3ffd8e001389u, 0x3fab108cfc6b7fbcu, 0x3fabe4d6bb31d522u, 0x3facbcdf9a4616f2u,
    0x3fad98ac60675833u, 0x3fae7841cb4f16dfu, 0x3faf5ba48fde2048u, 0x3fb0216cad240765u,
    0x3fb096f2671eb815u, 0x3fb10e65c38a5192u, 0x3fb187c90bf8bce2u, 0x3fb2031e85f5d6dau,
    0x3fb28068731a1952u, 0x3fb2ffa9111cb94bu, 0x3fb380e299e53f92u, 0x3fb40417439ca10fu,
    0x3fb4894940bddbfbu, 0x3fb5107ac0261e59u, 0x3fb599aded247aacu, 0x3fb624e4ef892ed4u,
    0x3fb6b221ebb4817eu, 0x3fb7416702a539d1u, 0x3fb7d2b65206b527u, 0x3fb86611f43e9e6au,
    0x3fb8fb7c007a4a70u, 0x3fb992f68abbbc89u, 0x3fba2c83a3e6566du, 0x3fbac82559cb3644u,
    0x3fbb65ddb7354604u, 0x3fbc05aec3f4fe5eu, 0x3fbca79a84ebe030u, 0x3fbd4ba2fc17a6a5u,
    0x3fbdf1ca289d34b8u, 0x3fbe9a1206d34003u, 0x3fbf447c904cbb4eu, 0x3fbff10bbbe302c2u,
    0x3fc04fe0bedfe5f1u, 0x3fc0a84fe3b36d8fu, 0x3fc101d443dfc06fu, 0x3fc15c6ed58eefdfu,
    0x3fc1b8208da5fef0u, 0x3fc214ea5fc9514au, 0x3fc272cd3e610123u, 0x3fc2d1ca1a9d1cfbu,
    0x3fc331e1e479cdf5u, 0x3fc393158ac3674eu, 0x3fc3f565fb1a5fd5u, 0x3fc458d421f735dfu,
    0x3fc4bd60eaae3e73u, 0x3fc5230d3f736034u, 0x3fc589da095dbaa1u, 0x3fc5f1c8306b3a3cu,
    0x3fc65ad89b841a2bu, 0x3fc6c50c307e53bfu, 0x3fc73063d420fc80u, 0x3fc79ce06a279303u,
    0x3fc80a82d5453b5du, 0x3fc8794bf727eb3fu, 0x3fc8e93cb07b8679u, 0x3fc95a55e0ecec0bu,
    0x3fc9cc98672cf47eu, 0x3fca400520f3619cu, 0x3fcab49ceb01c003u, 0x3fcb2a60a1263b0au,
    0x3fcba1511e3e632du, 0x3fcc196f3c39e76fu, 0x3fcc92bbd41d41feu, 0x3fcd0d37be045851u,
    0x3fcd88e3d1250f68u, 0x3fce05c0e3d1d3e0u, 0x3fce83cfcb7c16f0u, 0x3fcf03115cb6bfd3u,
    0x3fcf83866b38924du, 0x3fd00297e4ef4553u, 0x3fd044072557177au, 0x3fd086115f6beb3au,
    0x3fd0c8b6fb5c735eu, 0x3fd10bf860ef039au, 0x3fd14fd5f782a5a6u, 0x3fd1945026102997u,
    0x3fd1d967532b31b1u, 0x3fd21f1be50339e7u, 0x3fd2656e41649ae3u, 0x3fd2ac5ecdb988f8u,
    0x3fd2f3edef0b0ed8u, 0x3fd33c1c0a020438u, 0x3fd384e982e800b1u, 0x3fd3ce56bda84a81u,
    0x3fd418641dd0c1bcu, 0x3fd463120692c7afu, 0x3fd4ae60dac4229du, 0x3fd4fa50fcdfde15u,
    0x3fd546e2cf0727a9u, 0x3fd59416b3022858u, 0x3fd5e1ed0a40daabu, 0x3fd6306635dbdd7bu,
    0x3fd67f82969543a2u, 0x3fd6cf428cd96079u, 0x3fd71fa678bf915du, 0x3fd770aeba0b042au,
    0x3fd7c25bb02b7ac5u, 0x3fd814adba3e0bd9u, 0x3fd867a5370de0b1u, 0x3fd8bb428514f067u,
    0x3fd90f86027cb84eu, 0x3fd964700d1ef1b1u, 0x3fd9ba0102864521u, 0x3fda10393feefafdu,
    0x3fda67192247a9beu, 0x3fdabea10631e195u, 0x3fdb16d14802d5cau, 0x3fdb6faa43c403bbu,
    0x3fdbc92c5533d785u, 0x3fdc2357d7c64e5du, 0x3fdc7e2d26a596deu, 0x3fdcd9ac9cb2aef2u,
    0x3fdd35d69485ffc5u, 0x3fdd92ab686ff782u, 0x3fddf02b7279a10du, 0x3fde4e570c6539c5u,
    0x3fdead2e8faec526u, 0x3fdf0cb2558c9ea4u, 0x3fdf6ce2b6f00983u, 0x3fdfcdc00c85bec2u,
    0x3fe017a5575b3cb2u, 0x3fe048c17ad3c04bu, 0x3fe07a349c9d9837u, 0x3fe0abfee888c050u,
    0x3fe0de208a4444c8u, 0x3fe11099ad5e83ebu, 0x3fe1436a7d456eefu, 0x3fe176932546ca12u,
    0x3fe1aa13d0906bdau, 0x3fe1ddecaa307b85u, 0x3fe2121ddd15aeceu, 0x3fe246a7940f86d1u,
    0x3fe27b89f9ce8c4bu, 0x3fe2b0c538e48b07u, 0x3fe2e6597bc4cca0u, 0x3fe31c46ecc4528du,
    0x3fe3528db61a0f73u, 0x3fe3892e01df1fccu, 0x3fe3c027fa0f01ebu, 0x3fe3f77bc887cd3bu,
    0x3fe42f29970a68f8u, 0x3fe467318f3ac22du, 0x3fe49f93daa00113u, 0x3fe4d850a2a4bde1u,
    0x3fe51168109734e5u, 0x3fe54ada4da97a1bu, 0x3fe584a782f1ac23u, 0x3fe5becfd96a2698u,
    0x3fe5f95379f1b3edu, 0x3fe634328d4bbe97u, 0x3fe66f6d3c2081cfu, 0x3fe6ab03aefd39aau,
    0x3fe6e6f60e5452b1u, 0x3fe72344827d98f6u, 0x3fe75fef33b6669bu, 0x3fe79cf64a21d1e2u,
    0x3fe7da59edc8dab0u, 0x3fe8181a469a9787u, 0x3fe856377c6c6224u, 0x3fe894b1b6fa0377u,
    0x3fe8d3891de5df49u, 0x3fe912bdd8b91f45u, 0x3fe952500ee3dda5u, 0x3fe9923fe7bd4f67u,
    0x3fe9d28d8a83edfcu, 0x3fea13391e5da09fu, 0x3fea5442ca57e52eu, 0x3fea95aab567f88fu,
    0x3fead771066afec2u, 0x3feb1995e4262a69u, 0x3feb5c197546e3f8u, 0x3feb9efbe062f086u,
    0x3febe23d4bf8981bu, 0x3fec25ddde6ecbbbu, 0x3fec69ddbe154af1u, 0x3fecae3d1124c90bu,
    0x3fecf2fbfdbf11f1u, 0x3fed381aa9ef2e82u, 0x3fed7d993ba988d4u, 0x3fedc377d8cc0fd5u,
    0x3fee09b6a71e5aa6u, 0x3fee5055cc51cbb4u, 0x3fee97556e01b351u, 0x3feedeb5b1b37216u,
    0x3fef2676bcd69adeu, 0x3fef6e98b4c51466u, 0x3fefb71bbec33ab2u, 0x3ff0000000000000u,
};

// Runs at compile time, which works only while float_bits::from_bits stays constexpr.
constexpr std::array<double, 256> make_linear_table() {
    std::array<double, 256> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = float_bits::from_bits(kLinearBits[i]);
    return t;
}

// Maps one channel on the 0..255 scale to linear light. Nothing is clamped: a negative c stays on
// the straight segment and gives a negative result, and a c above 255 gives more than 1.
template <class Pow>
double decode_channel(double c, Pow pow) {
    const double e = c / 255.0;
    // Among whole byte values, 0 to 10 take this branch (10/255 is about 0.0392) and 11 (about
    // 0.0431) is the first to need the power function.
    if (e <= 0.04045) return e / 12.92;
    return pow((e + 0.055) / 1.055, 2.4);  // also taken by NaN
}

// `pow` affects only the decoding and `rounded` only the cube roots, so the two choices combine
// freely.
template <class Pow>
Oklab forward(Rgb rgb, Pow pow, bool rounded) {
    return oklab_from_linear(decode_channel(rgb.r, pow), decode_channel(rgb.g, pow), decode_channel(rgb.b, pow),
                             rounded);
}

// Turns linear light into the encoded scale where 1.0 is full intensity. The result may lie
// outside [0, 1]; channel_byte does the clamping.
template <class Pow>
double encode_channel(double v, Pow pow) {
    // Negative values leave here too and stay negative, so the power function never sees a
    // negative base. At the threshold the result is about 0.04045, the matching limit in
    // decode_channel.
    if (v <= 0.0031308) return v * 12.92;
    // Only NaN can fail this test, since values up to 0.0031308 have already returned. A base of 0
    // then encodes to about -0.055, which channel_byte turns into 0.
    const double base = v > 0.0 ? v : 0.0;  // NaN goes to 0
    return pow(base, 0.4166666666666667) * 1.055 - 0.055;
}

int channel_byte(double encoded) {
    double v = encoded;
    // The negated comparison is what catches NaN, as `v < 0.0` would let it through to the integer
    // cast, where the behaviour is undefined.
    if (!(v >= 0.0)) v = 0.0;  // NaN too
    if (v > 1.0) v = 1.0;
    // For example 0.5 scales to 127.5 and becomes 128.
    const double scaled = std::round(v * 255.0);  // half away from zero
    return static_cast<int>(std::clamp(scaled, 0.0, 255.0));
}

// Returns 0xRRGGBB. White shows the path: L = 1, a = b = 0 makes all three roots and their cubes
// 1, each matrix row below sums to 1, and the three channels encode to 255, giving 0xffffff.
template <class Pow>
std::uint32_t inverse_rgb24(Oklab lab, Pow pow) {
    // These rows undo kOklabFromConeRoots and yield the cube roots of the cone values, hence the
    // cubing that follows.
    const double l_root = (lab.L + 0.3963377774 * lab.a) + 0.2158037573 * lab.b;
    const double m_root = (lab.L - 0.1055613458 * lab.a) - 0.0638541728 * lab.b;
    const double s_root = (lab.L - 0.0894841775 * lab.a) - 1.2914855480 * lab.b;
    // A call with exponent 3, not two multiplications: the profiles differ here too.
    const double l = pow(l_root, 3.0);
    const double m = pow(m_root, 3.0);
    const double s = pow(s_root, 3.0);
    // A colour outside the sRGB gamut shows up here as a channel below 0 or above 1. Each channel
    // is later clamped on its own, which can change the hue.
    const double r = (4.0767416621 * l - 3.3077115913 * m) + 0.2309699292 * s;
    const double g = (-1.2684380046 * l + 2.6097574011 * m) - 0.3413193965 * s;
    const double b = (-0.0041960863 * l - 0.7034186147 * m) + 1.7076147010 * s;
    // channel_byte returns 0 to 255, so the three shifted fields cannot overlap.
    return (static_cast<std::uint32_t>(channel_byte(encode_channel(r, pow))) << 16) |
           (static_cast<std::uint32_t>(channel_byte(encode_channel(g, pow))) << 8) |
           static_cast<std::uint32_t>(channel_byte(encode_channel(b, pow)));
}

template <class Pow>
std::string inverse(Oklab lab, Pow pow) {
    return rgb24_hex(inverse_rgb24(lab, pow));
}

}  // namespace

// constinit makes the build fail if the table ever needs run-time initialization, so other static
// initializers can read it whatever their order.
constinit const std::array<double, 256> LINEAR_SRGB_TABLE = make_linear_table();

double linear_from_srgb_channel(double c, ColorMathProfile profile) {
    return uses_portable_pow(profile) ? decode_channel(c, portable_pow) : decode_channel(c, c_runtime_pow);
}

double linear_from_srgb_channel(double c, PowFunction pow) { return decode_channel(c, pow); }

// The profile is asked two separate questions, one for the power function and one for the cube
// root.
Oklab srgb_to_oklab(Rgb rgb, ColorMathProfile profile) {
    if (uses_portable_pow(profile)) return forward(rgb, portable_pow, uses_rounded_cube_root(profile));
    return forward(rgb, c_runtime_pow, uses_rounded_cube_root(profile));
}

// Each entry is computed with the profile's own power function, not copied from LINEAR_SRGB_TABLE.
// Building it costs 256 decodings, so it pays to keep the result when converting many pixels.
std::array<double, 256> linear_channel_table(ColorMathProfile profile) {
    std::array<double, 256> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = linear_from_srgb_channel(static_cast<double>(i), profile);
    return t;
}

Oklab srgb_to_oklab_portable(Rgb rgb, bool rounded) { return forward(rgb, portable_pow, rounded); }

Oklab srgb_to_oklab_with(Rgb rgb, PowFunction pow, bool rounded) { return forward(rgb, pow, rounded); }

// Takes no profile: the decoding is the constant table and the cube root is the rounded one. A
// std::uint8_t index cannot leave the 256 entries.
Oklab oklab_from_rgb_bytes(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return oklab_from_linear(LINEAR_SRGB_TABLE[r], LINEAR_SRGB_TABLE[g], LINEAR_SRGB_TABLE[b], true);
}

std::string oklab_to_hex(Oklab lab, ColorMathProfile profile) {
    return uses_portable_pow(profile) ? oklab_to_hex_portable(lab) : oklab_to_hex_static(lab);
}

// Runs the same arithmetic as oklab_to_hex and stops before the text, so rgb24_hex of this value
// equals that function's result.
std::uint32_t oklab_to_rgb24(Oklab lab, ColorMathProfile profile) {
    return uses_portable_pow(profile) ? inverse_rgb24(lab, portable_pow) : inverse_rgb24(lab, c_runtime_pow);
}

std::string rgb24_hex(std::uint32_t rgb) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(7, '#');
    // Takes the highest four bits first, with shifts 20, 16, 12, 8, 4 and 0, and leaves the '#' at
    // position 0. So 0x1a2b3c becomes "#1a2b3c"; bits above the lowest 24 are ignored.
    for (int i = 0; i < 6; ++i) text[static_cast<std::size_t>(1 + i)] = kDigits[(rgb >> (20 - 4 * i)) & 15];
    return text;
}

std::string oklab_to_hex_portable(Oklab lab) { return inverse(lab, portable_pow); }

std::string oklab_to_hex_static(Oklab lab) { return inverse(lab, c_runtime_pow); }

// `pow` is called for the cubes with exponent 3 as well as for the encoding, so it must handle a
// negative base there, as a cone root can be negative.
std::string oklab_to_hex_with(Oklab lab, PowFunction pow) { return inverse(lab, pow); }

// The result is not clamped; pass it to srgb_channel_byte to get the byte that the full inverse
// conversion would produce with the same `pow`.
double srgb_encode_channel(double linear, PowFunction pow) { return encode_channel(linear, pow); }

int srgb_channel_byte(double encoded) { return channel_byte(encoded); }

}  // namespace corv
