#include "artwork/image_source_import.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>
#include "common/json.hpp"

#include "artwork/image_fixtures.hpp"
#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "support/inflate_counter.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::Bytes;

constexpr const char* kSizeSentence = "Original artwork exceeds the supported saved-project size";
constexpr const char* kChooseSentence = "Choose PNG, JPEG or WebP artwork";
constexpr const char* kStaticSentence = "Choose static artwork before native import";
constexpr const char* kIncompletePng = "Incomplete PNG; image data or end marker missing";
constexpr const char* kPngDimensions = "PNG decoded dimensions exceed native limit";
constexpr const char* kCorruptPixels = "Artwork pixels are incomplete or corrupt; project retained";

std::expected<json, std::string> import(const Bytes& bytes, const CancelFlag& cancel = make_cancel_flag()) {
    return import_image_source_g147(bytes, cancel);
}

std::string import_error(const Bytes& bytes) {
    auto r = import(bytes);
    if (r) return "<accepted>";
    return r.error();
}

const json& original(const json& record) { return record.at("nativeOriginal147"); }

Bytes small_rgba_png() {
    return test::encode_rgba_png(4, 3, test::make_rgba(4, 3, [](std::uint32_t x, std::uint32_t y) {
                                     return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 60),
                                                                        static_cast<std::uint8_t>(y * 80), 7, 255};
                                 }));
}

TEST(ImageImport, FileSizeAndSignature) {
    EXPECT_EQ(import_error({}), kSizeSentence);
    EXPECT_EQ(import_error(Bytes(11'999'901, 0)), kSizeSentence);
    // The largest file passes the size check and meets the signature check.
    EXPECT_EQ(import_error(Bytes(11'999'900, 0)), kChooseSentence);
    const std::vector<Bytes> refused = {
        Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0},
        Bytes{'B', 'M', 0x3A, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0},
        Bytes{0xFF, 0xD8},
        Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'},
        Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A},  // a PNG signature one byte short
    };
    for (const Bytes& b : refused) EXPECT_EQ(import_error(b), kChooseSentence);
}

TEST(ImageImport, PngRecordComesFromTheBytesWhateverTheName) {
    const Bytes png = small_rgba_png();
    auto r = import(png);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->at("type"), "image");
    const std::string data = r->at("data").get<std::string>();
    ASSERT_TRUE(data.starts_with("data:image/png;base64,"));
    EXPECT_EQ(*decode_base64_strict(std::string_view(data).substr(22)), png);
    const json& o = original(*r);
    EXPECT_EQ(o.at("schema"), 1);
    EXPECT_EQ(o.at("decoder"), "windows-wic-v1");
    EXPECT_EQ(o.at("width"), 4);
    EXPECT_EQ(o.at("height"), 3);
    EXPECT_EQ(o.at("sha256"), sha256_hex(png));
    const json settings = r->at("colorSettings");
    EXPECT_EQ(settings, json::parse(R"({"foreground70d":"artwork","mode":"auto","maxColors":4,"onlySelected":false,
        "allowedIds":["black","purple","orange","green"],"singleColor":"#7655c5","outlineColor":"source",
        "clusters":[],"pendingAuto147":true})"));
    EXPECT_EQ(r->size(), 4U);
    EXPECT_EQ(o.size(), 9U);
}

TEST(ImageImport, PngContainerRefusals) {
    const Bytes png = small_rgba_png();
    const auto chunks = test::png_chunks(png);
    ASSERT_EQ(chunks.front().type, "IHDR");
    ASSERT_EQ(chunks.back().type, "IEND");
    const Bytes ihdr = test::png_chunk("IHDR", test::ihdr_data(4, 3));
    const Bytes iend = test::png_chunk("IEND", {});
    Bytes idat;
    for (const auto& c : chunks) {
        if (c.type == "IDAT") idat.insert(idat.end(), png.begin() + c.offset, png.begin() + c.offset + c.length + 12);
    }

    struct Case {
        const char* name;
        Bytes bytes;
        const char* sentence;
    };
    Bytes after_end = png;
    after_end.push_back(0);
    Bytes cut_chunk = png;
    cut_chunk.resize(chunks[1].offset + 20);
    const std::vector<Case> cases = {
        {"byte after IEND", after_end, "Invalid PNG end marker"},
        {"signature and one byte", test::concat({test::png_signature(), {0}}), "Truncated or excessive PNG chunks"},
        {"signature only", test::png_signature(), kIncompletePng},
        {"no IEND", test::concat({test::png_signature(), ihdr, idat}), kIncompletePng},
        {"empty IDAT only", test::concat({test::png_signature(), ihdr, test::png_chunk("IDAT", {}), iend}),
         kIncompletePng},
        {"IEND with data", test::concat({test::png_signature(), ihdr, idat, test::png_chunk("IEND", {1})}),
         "Invalid PNG end marker"},
        {"IEND not last", test::concat({test::png_signature(), ihdr, idat, iend, iend}), "Invalid PNG end marker"},
        {"chunk beyond the file", cut_chunk, "Incomplete PNG chunk"},
        {"first chunk not IHDR", test::concat({test::png_signature(), idat, ihdr, iend}), "PNG header missing"},
        {"short IHDR",
         test::concat({test::png_signature(), test::png_chunk("IHDR", Bytes(12, 1)), idat, iend}),
         "PNG header missing"},
        {"duplicate IHDR", test::concat({test::png_signature(), ihdr, ihdr, idat, iend}), "Duplicate PNG header"},
        {"acTL", test::concat({test::png_signature(), ihdr, test::png_chunk("acTL", Bytes(8, 0)), idat, iend}),
         kStaticSentence},
        {"fcTL", test::concat({test::png_signature(), ihdr, idat, test::png_chunk("fcTL", Bytes(26, 0)), iend}),
         kStaticSentence},
        {"fdAT", test::concat({test::png_signature(), ihdr, idat, test::png_chunk("fdAT", Bytes(4, 0)), iend}),
         kStaticSentence},
        {"20001 x 1",
         test::concat({test::png_signature(), test::png_chunk("IHDR", test::ihdr_data(20001, 1)), idat, iend}),
         kPngDimensions},
        {"1 x 20001",
         test::concat({test::png_signature(), test::png_chunk("IHDR", test::ihdr_data(1, 20001)), idat, iend}),
         kPngDimensions},
        {"0 x 1", test::concat({test::png_signature(), test::png_chunk("IHDR", test::ihdr_data(0, 1)), idat, iend}),
         kPngDimensions},
        {"10000 x 8001",
         test::concat({test::png_signature(), test::png_chunk("IHDR", test::ihdr_data(10000, 8001)), idat, iend}),
         kPngDimensions},
        // Within the limits the walk goes on; this file then lacks its image data.
        {"10000 x 8000",
         test::concat({test::png_signature(), test::png_chunk("IHDR", test::ihdr_data(10000, 8000)), iend}),
         kIncompletePng},
    };
    for (const Case& c : cases) EXPECT_EQ(import_error(c.bytes), c.sentence) << c.name;
}

TEST(ImageImport, OneFlippedBitInAnyChunkIsACorruptOriginal) {
    const Bytes png = small_rgba_png();
    for (const auto& chunk : test::png_chunks(png)) {
        // Type, data and stored checksum alike.
        for (std::size_t at = chunk.offset + 4; at < chunk.offset + chunk.length + 12; at += 5) {
            Bytes flipped = png;
            flipped[at] ^= 0x10;
            EXPECT_EQ(import_error(flipped), "PNG checksum mismatch; corrupt original refused")
                << chunk.type << " byte " << at;
        }
    }
}

TEST(ImageImport, PngTextAndProfileChunksAreNotInflated) {
    // Text and colour profiles take no part in the pixels. Compressed, each such chunk may inflate
    // to megabytes, and the decoder would keep the texts of up to a thousand of them in memory.
    const Bytes plain = small_rgba_png();
    auto expected = import(plain);
    ASSERT_TRUE(expected) << import_error(plain);
    const Bytes expanded(7'000'000, 'a');
    uLongf packed_size = compressBound(expanded.size());
    Bytes packed(packed_size);
    ASSERT_EQ(compress2(packed.data(), &packed_size, expanded.data(), expanded.size(), 9), Z_OK);
    packed.resize(packed_size);
    const auto with_text = [&](const char* keyword, Bytes flags) {
        Bytes data(keyword, keyword + std::strlen(keyword) + 1);
        data.insert(data.end(), flags.begin(), flags.end());
        data.insert(data.end(), packed.begin(), packed.end());
        return data;
    };
    const auto chunks = test::png_chunks(plain);
    ASSERT_EQ(chunks.front().type, "IHDR");
    const auto after_header = plain.begin() + static_cast<long>(chunks[1].offset);
    Bytes padded(plain.begin(), after_header);
    for (int k = 0; k < 8; ++k) {
        const Bytes z = test::png_chunk("zTXt", with_text("Comment", {0}));
        padded.insert(padded.end(), z.begin(), z.end());
    }
    for (const Bytes& chunk : {test::png_chunk("iTXt", with_text("Title", {1, 0, 0, 0})),
                               test::png_chunk("iCCP", with_text("profile", {0}))}) {
        padded.insert(padded.end(), chunk.begin(), chunk.end());
    }
    padded.insert(padded.end(), after_header, plain.end());

    test::InflatedBytes inflated;
    auto r = import(padded);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(original(*r).at("decodedRgbaSha256"), original(*expected).at("decodedRgbaSha256"));
    EXPECT_LT(inflated.count(), 100'000u);

    // A chunk the decoder does not know is still refused where the pixels may depend on it (its
    // type's first letter is upper case), and passed over where they may not.
    const auto with_chunk = [&](std::string_view type) {
        Bytes out(plain.begin(), after_header);
        const Bytes chunk = test::png_chunk(type, {1, 2, 3});
        out.insert(out.end(), chunk.begin(), chunk.end());
        out.insert(out.end(), after_header, plain.end());
        return out;
    };
    EXPECT_EQ(import_error(with_chunk("ABCD")), "Artwork could not be decoded; original project retained");
    EXPECT_EQ(import_error(with_chunk("abCD")), "<accepted>");
}

// The chunks after the image data are read too: a critical chunk the decoder does not know is
// refused there as it is before the image data, and the others are passed over unread.
TEST(ImageImport, PngChunksAfterTheImageDataAreHeldToTheSameRules) {
    const Bytes rgba = test::make_rgba(37, 300, [](std::uint32_t x, std::uint32_t y) {
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y), 9, 255};
    });
    const Bytes expanded(7'000'000, 'a');
    uLongf packed_size = compressBound(expanded.size());
    Bytes packed(packed_size);
    ASSERT_EQ(compress2(packed.data(), &packed_size, expanded.data(), expanded.size(), 9), Z_OK);
    packed.resize(packed_size);
    Bytes compressed_text{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
    compressed_text.insert(compressed_text.end(), packed.begin(), packed.end());
    struct Case {
        const char* name;
        Bytes chunk;
        const char* sentence;  // null: accepted with the plain file's pixels
    };
    const Case cases[] = {
        {"an unknown critical chunk", test::png_chunk("ABCD", {1, 2, 3}), kCorruptPixels},
        {"an unknown ancillary chunk", test::png_chunk("abCD", {1, 2, 3}), nullptr},
        {"a compressed text of megabytes", test::png_chunk("zTXt", compressed_text), nullptr},
        {"a time stamp", test::png_chunk("tIME", {0x07, 0xE3, 1, 2, 3, 4, 5}), nullptr},
    };
    for (const bool interlaced : {false, true}) {
        const Bytes plain = test::encode_rgba_png(37, 300, rgba, interlaced);
        const auto chunks = test::png_chunks(plain);
        ASSERT_EQ(chunks.back().type, "IEND");
        const auto end_marker = plain.begin() + static_cast<long>(chunks.back().offset);
        for (const Case& c : cases) {
            Bytes file(plain.begin(), end_marker);
            file.insert(file.end(), c.chunk.begin(), c.chunk.end());
            file.insert(file.end(), end_marker, plain.end());
            test::InflatedBytes inflated;
            auto r = import(file);
            const std::string label = std::string(c.name) + (interlaced ? ", interlaced" : "");
            if (c.sentence != nullptr) {
                EXPECT_EQ(r ? std::string("<accepted>") : r.error(), c.sentence) << label;
            } else {
                ASSERT_TRUE(r) << label << ": " << r.error();
                EXPECT_EQ(original(*r).at("decodedRgbaSha256"), sha256_hex(rgba)) << label;
            }
            EXPECT_LT(inflated.count(), 1'000'000u) << label;
        }
        // Image data whose last chunk holds only the compressed stream's checksum, then an empty
        // one: nothing after the rows is refused but what is refused before them.
        Bytes data;
        Bytes resplit(plain.begin(), plain.begin() + static_cast<long>(chunks[1].offset));
        for (const auto& chunk : chunks) {
            if (chunk.type != "IDAT") continue;
            const auto from = plain.begin() + static_cast<long>(chunk.offset) + 8;
            data.insert(data.end(), from, from + chunk.length);
        }
        ASSERT_EQ(chunks[1].type, "IDAT");
        for (const Bytes& chunk : {test::png_chunk("IDAT", Bytes(data.begin(), data.end() - 4)),
                                   test::png_chunk("IDAT", Bytes(data.end() - 4, data.end())), test::png_chunk("IDAT", {}),
                                   test::png_chunk("IEND", {})}) {
            resplit.insert(resplit.end(), chunk.begin(), chunk.end());
        }
        auto r = import(resplit);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(original(*r).at("decodedRgbaSha256"), sha256_hex(rgba));
    }
}

TEST(ImageImport, CorruptImageDataWithValidChecksums) {
    const Bytes png = small_rgba_png();
    const auto chunks = test::png_chunks(png);
    Bytes broken = test::concat({test::png_signature(), test::png_chunk("IHDR", test::ihdr_data(4, 3)),
                                 test::png_chunk("IDAT", Bytes(16, 0xAB)), test::png_chunk("IEND", {})});
    EXPECT_EQ(import_error(broken), kCorruptPixels);
    // A bad colour type is refused when the header is read.
    Bytes header = test::ihdr_data(4, 3);
    header[9] = 5;
    EXPECT_EQ(import_error(test::concat({test::png_signature(), test::png_chunk("IHDR", header),
                                         test::png_chunk("IDAT", Bytes(16, 0)), test::png_chunk("IEND", {})})),
              "Artwork could not be decoded; original project retained");
}

TEST(ImageImport, JpegEndMarker) {
    test::JpegSpec spec;
    spec.width = 64;
    spec.height = 64;
    std::uint32_t noise = 12345;
    for (int i = 0; i < 64 * 64 * 3; ++i) {
        noise = noise * 1103515245U + 12345U;
        spec.rows.push_back(static_cast<std::uint8_t>(noise >> 24));
    }
    const Bytes jpeg = test::encode_jpeg(spec);
    ASSERT_TRUE(import(jpeg));
    Bytes cut(jpeg.begin(), jpeg.end() - 1);
    EXPECT_EQ(import_error(cut), "JPEG end marker missing; incomplete original refused");
    cut.resize(jpeg.size() / 2);
    EXPECT_EQ(import_error(cut), "JPEG end marker missing; incomplete original refused");
    // Data cut short but ending with the marker decodes with a warning: refused as corrupt.
    Bytes truncated(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() * 3 / 4));
    truncated.push_back(0xFF);
    truncated.push_back(0xD9);
    EXPECT_EQ(import_error(truncated), kCorruptPixels);
    EXPECT_EQ(import_error(Bytes{0xFF, 0xD8, 0xFF, 0x00, 0x00, 0xFF, 0xD9}),
              "Artwork could not be decoded; original project retained");

    // A progressive frame is read whole before its first rows: cut short inside a later scan's
    // header (or with that header damaged) it is corrupt data as well, not an encoding refused.
    spec.progressive = true;
    const Bytes progressive = test::encode_jpeg(spec);
    ASSERT_TRUE(import(progressive));
    std::size_t last_scan = 0;
    for (std::size_t i = 2; i + 1 < progressive.size(); ++i) {
        if (progressive[i] == 0xFF && progressive[i + 1] == 0xDA) last_scan = i;
    }
    ASSERT_GT(last_scan, 2u);
    Bytes cut_in_scan(progressive.begin(), progressive.begin() + static_cast<long>(last_scan) + 4);
    cut_in_scan.push_back(0xFF);
    cut_in_scan.push_back(0xD9);
    EXPECT_EQ(import_error(cut_in_scan), kCorruptPixels);
    Bytes bad_scan = progressive;
    bad_scan[last_scan + 5] = 0xBE;  // the scan names a component the frame does not have
    EXPECT_EQ(import_error(bad_scan), kCorruptPixels);
}

// The offset of the first marker FF `code` after the start of image, or 0.
std::size_t jpeg_marker(const Bytes& jpeg, std::uint8_t code) {
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code) return i;
    }
    return 0;
}

TEST(ImageImport, JpegHeaderOddsThatLeaveThePixelsWholeAreDecoded) {
    // A header field the library reads past with its usual default (a JFIF revision it does not
    // know, an Adobe colour transform code it takes as YCbCr) is not damage: the frame decodes to
    // the same pixels as the plain file.
    test::JpegSpec spec;
    spec.width = 24;
    spec.height = 16;
    for (int i = 0; i < 24 * 16; ++i) spec.rows.insert(spec.rows.end(), {200, static_cast<std::uint8_t>(i), 40});
    const Bytes plain = test::encode_jpeg(spec);
    auto expected = import(plain);
    ASSERT_TRUE(expected) << import_error(plain);
    const std::size_t app0 = jpeg_marker(plain, 0xE0);
    ASSERT_EQ(app0, 2u);
    ASSERT_EQ(std::string(plain.begin() + 6, plain.begin() + 11), std::string("JFIF\0", 5));
    const std::size_t app0_end = app0 + 2 + (std::size_t{plain[app0 + 2]} << 8 | plain[app0 + 3]);

    Bytes later_jfif = plain;
    later_jfif[11] = 2;  // JFIF 2.01
    // Without a JFIF segment, an Adobe segment says how the three components are stored.
    const auto adobe = [&](std::uint8_t transform) {
        Bytes out(plain.begin(), plain.begin() + 2);
        out.insert(out.end(), {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00, 0x64, 0, 0, 0, 0, transform});
        out.insert(out.end(), plain.begin() + static_cast<long>(app0_end), plain.end());
        return out;
    };
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {{"JFIF 2.01", later_jfif}, {"Adobe YCbCr", adobe(1)}, {"Adobe transform code 7", adobe(7)}};
    for (const Case& c : cases) {
        auto r = import(c.bytes);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(original(*r).at("decodedRgbaSha256"), original(*expected).at("decodedRgbaSha256")) << c.name;
    }
}

TEST(ImageImport, DamagedJpegOfEveryCoding) {
    // Whatever the coding, damage the library notices is refused as corrupt pixels once the decoder
    // starts or reads (the refused-encoding sentence is kept for what the library does not make), and
    // a frame the library cannot open at all is not decoded. A sequential arithmetic-coded frame cut
    // short is not among them: its decoder reads zeros past the data's end, as it does at the end of
    // every such frame, whose encoder drops the final zero bytes.
    test::JpegSpec spec;
    spec.width = 40;
    spec.height = 32;
    std::uint32_t noise = 777;
    for (int i = 0; i < 40 * 32 * 3; ++i) {
        noise = noise * 1103515245U + 12345U;
        spec.rows.push_back(static_cast<std::uint8_t>(noise >> 24));
    }
    const auto coded = [&](bool progressive, bool arithmetic) {
        test::JpegSpec s = spec;
        s.progressive = progressive;
        s.arithmetic = arithmetic;
        return test::encode_jpeg(s);
    };
    const auto cut_at_three_quarters = [](Bytes jpeg) {
        jpeg.resize(jpeg.size() * 3 / 4);
        jpeg.push_back(0xFF);
        jpeg.push_back(0xD9);
        return jpeg;
    };
    // The first Huffman table claims three codes of one bit, more than one bit can hold: the table
    // is read with the header, and found impossible only when the frame starts.
    const auto overfull_huffman = [](Bytes jpeg) {
        const std::size_t at = jpeg_marker(jpeg, 0xC4) + 5;  // the counts of code lengths 1 to 16
        int total = 0;
        for (std::size_t k = 0; k < 16; ++k) total += jpeg[at + k];
        for (std::size_t k = 0; k < 16; ++k) jpeg[at + k] = 0;
        jpeg[at] = 3;
        jpeg[at + 15] = static_cast<std::uint8_t>(total - 3);
        return jpeg;
    };
    // The frame's sample precision, or its kind (baseline SOF0 turned into lossless SOF3).
    const auto twelve_bit = [](Bytes jpeg) {
        jpeg[jpeg_marker(jpeg, 0xC0) + 4] = 12;
        return jpeg;
    };
    const auto lossless = [](Bytes jpeg) {
        jpeg[jpeg_marker(jpeg, 0xC0) + 1] = 0xC3;
        return jpeg;
    };
    const Bytes baseline = coded(false, false);
    const Bytes progressive = coded(true, false);
    const Bytes arithmetic = coded(false, true);
    const Bytes arithmetic_progressive = coded(true, true);
    for (const Bytes* intact : {&baseline, &progressive, &arithmetic, &arithmetic_progressive}) {
        ASSERT_TRUE(import(*intact)) << import_error(*intact);
    }
    ASSERT_GT(jpeg_marker(baseline, 0xC4), 0u);
    ASSERT_GT(jpeg_marker(progressive, 0xC4), 0u);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* sentence;
    };
    const char* undecodable = "Artwork could not be decoded; original project retained";
    const Case cases[] = {
        {"baseline cut short", cut_at_three_quarters(baseline), kCorruptPixels},
        {"baseline with an overfull Huffman table", overfull_huffman(baseline), kCorruptPixels},
        {"progressive with an overfull Huffman table", overfull_huffman(progressive), kCorruptPixels},
        {"progressive cut short", cut_at_three_quarters(progressive), kCorruptPixels},
        {"arithmetic progressive cut short", cut_at_three_quarters(arithmetic_progressive), kCorruptPixels},
        {"12-bit samples", twelve_bit(baseline), undecodable},
        {"lossless", lossless(baseline), undecodable},
    };
    for (const Case& c : cases) EXPECT_EQ(import_error(c.bytes), c.sentence) << c.name;
}

TEST(ImageImport, WebpContainer) {
    const Bytes rgba = test::make_rgba(8, 8, [](std::uint32_t x, std::uint32_t) {
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 30), 0, 0, 255};
    });
    const Bytes lossless = test::encode_webp(8, 8, rgba, true);
    ASSERT_TRUE(import(lossless));
    const Bytes chunks = test::webp_chunks(lossless);

    Bytes short_size = lossless;
    short_size[4] -= 1;
    Bytes long_size = lossless;
    long_size[4] += 1;
    const Bytes vp8x = test::riff_chunk("VP8X", Bytes(10, 0));
    Bytes dangling = test::webp_file(test::concat({chunks, {'X', 'Y', 'Z', 'W'}}));
    Bytes beyond = test::webp_file(test::concat({chunks, test::riff_chunk("XTRA", Bytes(4, 0))}));
    beyond.resize(beyond.size() - 2);
    beyond[4] -= 2;
    struct Case {
        const char* name;
        Bytes bytes;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {"RIFF size one too small", short_size, "WebP RIFF length mismatch; incomplete original refused"},
        {"RIFF size one too large", long_size, "WebP RIFF length mismatch; incomplete original refused"},
        {"shorter than 20 bytes", test::webp_file(Bytes(6, 0)), "WebP RIFF length mismatch; incomplete original refused"},
        {"extended header only", test::webp_file(vp8x), "WebP image payload missing"},
        {"animation", test::webp_file(test::concat({vp8x, test::riff_chunk("ANIM", Bytes(6, 0)), chunks})),
         kStaticSentence},
        {"animation frame", test::webp_file(test::concat({vp8x, test::riff_chunk("ANMF", Bytes(16, 0))})),
         kStaticSentence},
        {"four bytes left over", dangling, "Truncated WebP chunk"},
        {"chunk beyond the file", beyond, "Truncated WebP payload"},
    };
    for (const Case& c : cases) EXPECT_EQ(import_error(c.bytes), c.sentence) << c.name;
}

TEST(ImageImport, WebpOddChunkWithItsPadByteIsAccepted) {
    const Bytes rgba = test::make_rgba(6, 5, [](std::uint32_t x, std::uint32_t y) {
        return std::array<std::uint8_t, 4>{200, 10, 10, static_cast<std::uint8_t>(x == 0 && y == 0 ? 0 : 255)};
    });
    const Bytes lossy = test::encode_webp(6, 5, rgba, false);
    Bytes chunks = test::webp_chunks(lossy);
    ASSERT_TRUE(std::equal(chunks.begin(), chunks.begin() + 4, "VP8X"));
    // An unknown odd-sized chunk after the extended header, padded to even.
    const Bytes extra = test::riff_chunk("XTRA", Bytes(3, 9));
    ASSERT_EQ(extra.size(), 12U);
    chunks.insert(chunks.begin() + 18, extra.begin(), extra.end());
    auto r = import(test::webp_file(chunks));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->at("data").get<std::string>().starts_with("data:image/webp;base64,"));
    EXPECT_EQ(original(*r).at("width"), 6);
}

// Decoded size, transparency and visible bounds for the encodings the decoder converts.
TEST(ImageImport, DecodesEveryEncodingToStraightRgba) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint32_t width, height;
        bool transparency;
        json bounds;
    };
    std::vector<Case> cases;
    {
        // Palette with tRNS: index 0 transparent, index 1 half, index 2 opaque; 5 x 4, opaque only
        // inside x 1..3, y 1..2.
        test::PngSpec spec;
        spec.width = 5;
        spec.height = 4;
        spec.color_type = PNG_COLOR_TYPE_PALETTE;
        spec.palette = {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}};
        spec.trns = {0, 128};
        for (std::uint32_t y = 0; y < 4; ++y)
            for (std::uint32_t x = 0; x < 5; ++x)
                spec.rows.push_back(static_cast<std::uint8_t>(x >= 1 && x <= 3 && y >= 1 && y <= 2 ? (x == 2 ? 1 : 2) : 0));
        cases.push_back({"palette + tRNS", test::encode_png(spec), 5, 4, true,
                         json{{"x", 1}, {"y", 1}, {"width", 3}, {"height", 2}}});
    }
    {
        test::PngSpec spec;
        spec.width = 6;
        spec.height = 2;
        spec.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
        for (std::uint32_t y = 0; y < 2; ++y)
            for (std::uint32_t x = 0; x < 6; ++x) spec.rows.insert(spec.rows.end(), {100, static_cast<std::uint8_t>(x == 4 ? 1 : 0)});
        cases.push_back({"grey + alpha", test::encode_png(spec), 6, 2, true,
                         json{{"x", 4}, {"y", 0}, {"width", 1}, {"height", 2}}});
    }
    {
        test::PngSpec spec;
        spec.width = 3;
        spec.height = 3;
        spec.bit_depth = 16;
        for (std::uint32_t i = 0; i < 9; ++i) {
            spec.rows.insert(spec.rows.end(), {0x12, 0x34, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF});  // alpha 65535
        }
        cases.push_back({"16-bit RGBA", test::encode_png(spec), 3, 3, false,
                         json{{"x", 0}, {"y", 0}, {"width", 3}, {"height", 3}}});
    }
    {
        test::PngSpec spec;
        spec.width = 3;
        spec.height = 2;
        spec.color_type = PNG_COLOR_TYPE_GRAY;
        spec.bit_depth = 1;
        spec.rows = {0xA0, 0x40};
        cases.push_back({"1-bit grey", test::encode_png(spec), 3, 2, false,
                         json{{"x", 0}, {"y", 0}, {"width", 3}, {"height", 2}}});
    }
    {
        test::JpegSpec spec;
        spec.width = 17;
        spec.height = 9;
        spec.components = 1;
        spec.in_space = JCS_GRAYSCALE;
        spec.rows = Bytes(17 * 9, 77);
        cases.push_back({"grey JPEG", test::encode_jpeg(spec), 17, 9, false,
                         json{{"x", 0}, {"y", 0}, {"width", 17}, {"height", 9}}});
    }
    {
        test::JpegSpec spec;
        spec.width = 8;
        spec.height = 8;
        spec.components = 4;
        spec.in_space = JCS_CMYK;
        spec.rows = Bytes(8 * 8 * 4, 255);
        cases.push_back({"CMYK JPEG", test::encode_jpeg(spec), 8, 8, false,
                         json{{"x", 0}, {"y", 0}, {"width", 8}, {"height", 8}}});
    }
    {
        const Bytes rgba = test::make_rgba(10, 7, [](std::uint32_t x, std::uint32_t y) {
            return std::array<std::uint8_t, 4>{30, 60, 90, static_cast<std::uint8_t>(x >= 2 && y >= 3 ? 255 : 0)};
        });
        cases.push_back({"lossless WebP", test::encode_webp(10, 7, rgba, true), 10, 7, true,
                         json{{"x", 2}, {"y", 3}, {"width", 8}, {"height", 4}}});
        cases.push_back({"lossy WebP with alpha", test::encode_webp(10, 7, rgba, false), 10, 7, true,
                         json{{"x", 2}, {"y", 3}, {"width", 8}, {"height", 4}}});
    }
    for (const Case& c : cases) {
        auto r = import(c.bytes);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        const json& o = original(*r);
        EXPECT_EQ(o.at("width"), c.width) << c.name;
        EXPECT_EQ(o.at("height"), c.height) << c.name;
        EXPECT_EQ(o.at("hasTransparency"), c.transparency) << c.name;
        EXPECT_EQ(o.at("alphaBounds"), c.bounds) << c.name;
    }
}

TEST(ImageImport, DecodedPixelsOfKnownEncodings) {
    // The digest covers straight RGBA rows: a half-transparent red stays 255,0,0,128.
    const Bytes rgba = test::make_rgba(3, 2, [](std::uint32_t x, std::uint32_t y) {
        return std::array<std::uint8_t, 4>{255, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 128};
    });
    auto r = import(test::encode_rgba_png(3, 2, rgba));
    ASSERT_TRUE(r);
    EXPECT_EQ(original(*r).at("decodedRgbaSha256"), sha256_hex(rgba));

    // Palette with tRNS expands to the palette colours with their alpha.
    test::PngSpec spec;
    spec.width = 2;
    spec.height = 1;
    spec.color_type = PNG_COLOR_TYPE_PALETTE;
    spec.palette = {{10, 20, 30}, {40, 50, 60}};
    spec.trns = {7};
    spec.rows = {0, 1};
    auto p = import(test::encode_png(spec));
    ASSERT_TRUE(p);
    EXPECT_EQ(original(*p).at("decodedRgbaSha256"), sha256_hex(Bytes{10, 20, 30, 7, 40, 50, 60, 255}));

    // 16-bit samples scale with rounding, not truncation: 0x1234 -> 0x12, 0x12FF -> 0x13.
    test::PngSpec deep;
    deep.width = 1;
    deep.height = 1;
    deep.bit_depth = 16;
    deep.rows = {0x12, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
    auto d = import(test::encode_png(deep));
    ASSERT_TRUE(d);
    EXPECT_EQ(original(*d).at("decodedRgbaSha256"), sha256_hex(Bytes{0x12, 0x13, 0xFF, 0x00}));
    EXPECT_EQ(original(*d).at("alphaBounds"), nullptr);

    // CMYK stored the Adobe way (inverted): full cyan ink reads as cyan.
    test::JpegSpec cmyk;
    cmyk.width = 8;
    cmyk.height = 8;
    cmyk.components = 4;
    cmyk.in_space = JCS_CMYK;
    cmyk.quality = 100;
    for (int i = 0; i < 64; ++i) cmyk.rows.insert(cmyk.rows.end(), {0, 255, 255, 255});
    auto c = import(test::encode_jpeg(cmyk));
    ASSERT_TRUE(c);
    Bytes cyan;
    for (int i = 0; i < 64; ++i) cyan.insert(cyan.end(), {0, 255, 255, 255});
    EXPECT_EQ(original(*c).at("decodedRgbaSha256"), sha256_hex(cyan));
}

TEST(ImageImport, InterlacedAndProgressiveFilesDecodeLikeTheirPlainTwins) {
    const Bytes rgba = test::make_rgba(37, 300, [](std::uint32_t x, std::uint32_t y) {
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y),
                                           static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(y < 150 ? 255 : x)};
    });
    auto plain = import(test::encode_rgba_png(37, 300, rgba, false));
    auto interlaced = import(test::encode_rgba_png(37, 300, rgba, true));
    ASSERT_TRUE(plain);
    ASSERT_TRUE(interlaced);
    // 300 rows go through strips of 128, 128 and 44; the digest is still of all rows.
    EXPECT_EQ(original(*plain).at("decodedRgbaSha256"), sha256_hex(rgba));
    EXPECT_EQ(original(*interlaced).at("decodedRgbaSha256"), sha256_hex(rgba));

    test::JpegSpec spec;
    spec.width = 130;
    spec.height = 300;
    for (std::uint32_t y = 0; y < 300; ++y)
        for (std::uint32_t x = 0; x < 130; ++x)
            spec.rows.insert(spec.rows.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 90});
    const auto baseline = import(test::encode_jpeg(spec));
    spec.progressive = true;
    const auto progressive = import(test::encode_jpeg(spec));
    ASSERT_TRUE(baseline);
    ASSERT_TRUE(progressive);
    EXPECT_EQ(original(*baseline).at("decodedRgbaSha256"), original(*progressive).at("decodedRgbaSha256"));
}

TEST(ImageImport, TransparencyAndMargins) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        // alpha of pixel (x, y)
        std::uint8_t (*alpha)(std::uint32_t, std::uint32_t);
        bool transparency;
        json bounds;
        bool margins;
    };
    const std::vector<Case> cases = {
        {"opaque", 6, 5, [](std::uint32_t, std::uint32_t) -> std::uint8_t { return 255; }, false,
         json{{"x", 0}, {"y", 0}, {"width", 6}, {"height", 5}}, false},
        {"fully transparent", 6, 5, [](std::uint32_t, std::uint32_t) -> std::uint8_t { return 0; }, true, nullptr,
         false},
        {"one-pixel frame", 6, 5,
         [](std::uint32_t x, std::uint32_t y) -> std::uint8_t { return x == 0 || y == 0 || x == 5 || y == 4 ? 0 : 255; },
         true, json{{"x", 1}, {"y", 1}, {"width", 4}, {"height", 3}}, false},
        {"two columns left", 6, 5, [](std::uint32_t x, std::uint32_t) -> std::uint8_t { return x < 2 ? 0 : 255; }, true,
         json{{"x", 2}, {"y", 0}, {"width", 4}, {"height", 5}}, true},
        {"two rows bottom", 6, 5, [](std::uint32_t, std::uint32_t y) -> std::uint8_t { return y >= 3 ? 0 : 255; },
         true, json{{"x", 0}, {"y", 0}, {"width", 6}, {"height", 3}}, true},
        {"two columns right", 6, 5, [](std::uint32_t x, std::uint32_t) -> std::uint8_t { return x >= 4 ? 0 : 9; },
         true, json{{"x", 0}, {"y", 0}, {"width", 4}, {"height", 5}}, true},
        {"one visible pixel", 6, 5,
         [](std::uint32_t x, std::uint32_t y) -> std::uint8_t { return x == 3 && y == 2 ? 1 : 0; }, true,
         json{{"x", 3}, {"y", 2}, {"width", 1}, {"height", 1}}, true},
        {"translucent, no margin", 6, 5, [](std::uint32_t, std::uint32_t) -> std::uint8_t { return 254; }, true,
         json{{"x", 0}, {"y", 0}, {"width", 6}, {"height", 5}}, false},
    };
    for (const Case& c : cases) {
        const Bytes rgba = test::make_rgba(c.width, c.height, [&](std::uint32_t x, std::uint32_t y) {
            return std::array<std::uint8_t, 4>{1, 2, 3, c.alpha(x, y)};
        });
        auto r = import(test::encode_rgba_png(c.width, c.height, rgba));
        ASSERT_TRUE(r) << c.name;
        const json& o = original(*r);
        EXPECT_EQ(o.at("hasTransparency"), c.transparency) << c.name;
        EXPECT_EQ(o.at("alphaBounds"), c.bounds) << c.name;
        EXPECT_EQ(o.at("transparentMargins"), c.margins) << c.name;
    }
}

TEST(ImageImport, AlphaBoundsObject) {
    EXPECT_EQ(alpha_bounds_object(2, 3, 7, 4), json({{"x", 2}, {"y", 3}, {"width", 5}, {"height", 1}}));
}

// A clock that runs a hook each time the import reads it; the import reads it once at the start and
// then once per strip, after the strip's cancel check.
struct HookedClock {
    std::function<void(int)> hook;
    std::chrono::nanoseconds offset{0};
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    MonotonicClock clock() {
        return [this] {
            const int n = calls->fetch_add(1);
            if (hook) hook(n);
            return std::chrono::steady_clock::now() + (n == 0 ? std::chrono::nanoseconds(0) : offset);
        };
    }
};

Bytes tall_png(std::uint32_t rows) {
    return test::encode_rgba_png(3, rows, test::make_rgba(3, rows, [](std::uint32_t, std::uint32_t) {
                                     return std::array<std::uint8_t, 4>{9, 9, 9, 255};
                                 }));
}

TEST(ImageImport, CancelBeforeAnythingAndDuringThePixelPass) {
    const CancelFlag raised = make_cancel_flag();
    raise_cancel_flag(raised);
    EXPECT_EQ(import_image_source_g147(Bytes{}, raised).error(), kImageImportCancelled);
    EXPECT_EQ(import_image_source_g147(small_rgba_png(), raised).error(), kImageImportCancelled);

    const CancelFlag cancel = make_cancel_flag();
    HookedClock clock;
    int strips_started = 0;
    clock.hook = [&](int n) {
        if (n >= 1) ++strips_started;
        if (n == 1) raise_cancel_flag(cancel);
    };
    auto r = import_image_source_g147(tall_png(300), cancel, clock.clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kImageImportCancelled);
    EXPECT_EQ(strips_started, 1);  // stopped before the second strip
}

TEST(ImageImport, DecodingTimeLimit) {
    HookedClock late;
    late.offset = std::chrono::seconds(120);
    EXPECT_EQ(import_image_source_g147(tall_png(10), make_cancel_flag(), late.clock()).error(),
              "Native artwork decoding time limit reached");
    HookedClock in_time;
    in_time.offset = std::chrono::milliseconds(119'900);
    EXPECT_TRUE(import_image_source_g147(tall_png(10), make_cancel_flag(), in_time.clock()));
}

// A progressive 64 x 64 frame of noise (one strip): its ten scans are all read when it starts.
Bytes progressive_noise_jpeg() {
    test::JpegSpec spec;
    spec.width = 64;
    spec.height = 64;
    spec.progressive = true;
    std::uint32_t noise = 4242;
    for (int i = 0; i < 64 * 64 * 3; ++i) {
        noise = noise * 1103515245U + 12345U;
        spec.rows.push_back(static_cast<std::uint8_t>(noise >> 24));
    }
    return test::encode_jpeg(spec);
}

// The offset of the last scan's marker (FF DA), or 0.
std::size_t last_scan_marker(const Bytes& jpeg) {
    std::size_t last = 0;
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) last = i;
    }
    return last;
}

TEST(ImageImport, AJpegReadWholeAsItStartsIsCheckedBeforeEachScan) {
    const Bytes progressive = progressive_noise_jpeg();
    ASSERT_TRUE(import(progressive)) << import_error(progressive);
    const std::size_t last = last_scan_marker(progressive);
    ASSERT_GT(last, 2u);
    // Its last scan names a component the frame does not have: met only once the scans before it
    // are read, so a cancel or the time limit met while they are read comes first.
    Bytes late_damage = progressive;
    late_damage[last + 5] = 0xBE;
    struct Case {
        const char* name;
        std::chrono::nanoseconds offset;  // of every clock reading after the first
        int cancel_at;                    // the clock reading that raises the cancel flag, or -1
        const char* sentence;
    };
    const Case cases[] = {
        {"time runs out while the scans are read", std::chrono::seconds(120), -1,
         "Native artwork decoding time limit reached"},
        {"cancelled while the scans are read", std::chrono::nanoseconds(0), 1, kImageImportCancelled},
        {"in time and not cancelled", std::chrono::milliseconds(119'900), -1, kCorruptPixels},
    };
    for (const Case& c : cases) {
        const CancelFlag cancel = make_cancel_flag();
        HookedClock clock;
        clock.offset = c.offset;
        clock.hook = [&](int n) {
            if (n == c.cancel_at) raise_cancel_flag(cancel);
        };
        auto r = import_image_source_g147(late_damage, cancel, clock.clock());
        EXPECT_EQ(r ? std::string("<accepted>") : r.error(), c.sentence) << c.name;
    }
}

TEST(ImageImport, AJpegScanRepeatedIsRefusedAtItsFirstRepeat) {
    // Each repeat of a scan is read again in full although the frame is refused for the first; a
    // file of the largest accepted size can hold hundreds of thousands of them.
    const Bytes progressive = progressive_noise_jpeg();
    const std::size_t last = last_scan_marker(progressive);
    ASSERT_GT(last, 2u);
    const Bytes scan(progressive.begin() + static_cast<long>(last), progressive.end() - 2);  // up to the EOI
    Bytes repeated(progressive.begin(), progressive.end() - 2);
    for (int k = 0; k < 1000; ++k) repeated.insert(repeated.end(), scan.begin(), scan.end());
    repeated.insert(repeated.end(), {0xFF, 0xD9});
    HookedClock clock;
    auto r = import_image_source_g147(repeated, make_cancel_flag(), clock.clock());
    EXPECT_EQ(r ? std::string("<accepted>") : r.error(), kCorruptPixels);
    // Read once at the start and then before each scan after the first: the file's own nine, and
    // none of the repeats.
    EXPECT_GT(clock.calls->load(), 1);
    EXPECT_LE(clock.calls->load(), 11);
}

// A first import of a 200-row image held inside its decode (at its second clock reading) until
// release(); the destructor releases it too, so a failed check never leaves it waiting.
class HeldImport {
public:
    HeldImport() {
        clock_.hook = [this](int n) {
            if (n == 1) {
                inside_.set_value();
                released_.wait();
            }
        };
        first_ = std::async(std::launch::async,
                            [this] { return import_image_source_g147(png, make_cancel_flag(), clock_.clock()); });
        inside_.get_future().wait();
    }
    HeldImport(const HeldImport&) = delete;
    HeldImport& operator=(const HeldImport&) = delete;
    ~HeldImport() {
        if (!done_) release();
        if (first_.valid()) first_.wait();
    }
    void release() {
        done_ = true;
        release_.set_value();
    }
    auto result() { return first_.get(); }

    const Bytes png = tall_png(200);

private:
    std::promise<void> inside_;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    HookedClock clock_;
    bool done_ = false;
    std::future<decltype(import_image_source_g147(Bytes{}, make_cancel_flag()))> first_;
};

TEST(ImageImport, SecondImportWhileOneRunsFailsAtOnce) {
    HeldImport held;
    const Bytes& png = held.png;
    auto second = import_image_source_g147(png, make_cancel_flag());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Another native image is being decoded; retry when it finishes");
    held.release();
    auto done = held.result();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(original(*done).at("height"), 200);
    // The lock is free again.
    EXPECT_TRUE(import_image_source_g147(png, make_cancel_flag()));
}

TEST(ImageImport, WaitingImportTakesItsTurnOrEndsOnCancel) {
    HeldImport held;
    const Bytes& png = held.png;
    // Cancelled while it waits: the cancel sentence, not the busy one.
    const CancelFlag cancel = make_cancel_flag();
    auto cancelled = std::async(std::launch::async, [&] { return import_image_source_when_free(png, cancel); });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    cancel->store(true);
    const auto gave_up = cancelled.get();
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error(), kImageImportCancelled);
    // Not cancelled: it decodes once the first import has ended.
    auto waiting = std::async(std::launch::async, [&] { return import_image_source_when_free(png, make_cancel_flag()); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(60)), std::future_status::timeout);
    held.release();
    ASSERT_TRUE(held.result());
    const auto turn = waiting.get();
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(original(*turn).at("height"), 200);
}

}  // namespace
}  // namespace corv
