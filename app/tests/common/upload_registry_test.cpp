/*
 * Drives uploads from begin through appended chunks to finish, and sweeps abandoned ones out of
 * their registries. Time comes from a clock advanced by hand, so the 90 second limit is hit to the
 * millisecond. Chunks travel as base64 text, raw bytes or preview text. They share one buffer
 * whose current size is the only offset accepted next, so after a refusal the checks look at both
 * the exact sentence and the unchanged size. The sweep part ties each upload to a job entry
 * through a shared cancel flag. One case also relies on a released buffer being kept for a later
 * upload.
 */
#include "common/upload_registry.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/field_storage.hpp"
#include "common/manual_clock.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// Builds the accepted form of a contract with the given dimensions. Cases that need a refusal
// change one field of the result, so the refusal can be put down to that field.
SourceUploadContract contract(std::uint64_t width, std::uint64_t height) {
    SourceUploadContract c;
    c.schema = 1;
    c.preparation = "source70y-v1";
    c.width = width;
    c.height = height;
    return c;
}

// The values count up from start and wrap after 255, so a lost, repeated or shifted run of bytes
// shows up in a comparison unless it is a multiple of 256 long.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t start = 0) {
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), start);
    return bytes;
}

TEST(SourceUploadBegin, ContractAndDimensions) {
    ManualClock clock;
    struct Case {
        SourceUploadContract contract;
        const char* failure;  // nullptr: accepted
    };
    SourceUploadContract schema2 = contract(10, 10);
    schema2.schema = 2;
    SourceUploadContract other_preparation = contract(10, 10);
    other_preparation.preparation = "source70y-v2";
    SourceUploadContract with_pixels = contract(10, 10);
    with_pixels.rgba_size = 4;
    SourceUploadContract traced = contract(10, 10);
    traced.trace = true;
    // The size limit lies between 2000 x 2000 = 4,000,000 pixels, accepted, and 2000 x 2001 =
    // 4,002,000. The overflow sentence needs a product that does not fit in 64 bits: 2^32 x 2^32
    // is 2^64, while 0 x UINT64_MAX is 0 and so gets the ordinary refusal.
    const Case cases[] = {
        {contract(2000, 2000), nullptr},
        {contract(1, 1), nullptr},
        {contract(2000, 2001), "Unsupported source upload contract"},
        {contract(0, 100), "Unsupported source upload contract"},
        {contract(1ULL << 32, 1ULL << 32), "Upload dimension overflow"},
        {contract(0, UINT64_MAX), "Unsupported source upload contract"},
        {schema2, "Unsupported source upload contract"},
        {other_preparation, "Unsupported source upload contract"},
        {with_pixels, "Unsupported source upload contract"},
        {traced, "Unsupported source upload contract"},
    };
    for (const Case& c : cases) {
        auto upload = begin_source_upload70y(c.contract, {}, clock.now());
        if (c.failure == nullptr) {
            ASSERT_TRUE(upload.has_value()) << upload.error();
            // Four bytes are declared for each pixel, so 2000 x 2000 declares 16,000,000 bytes.
            EXPECT_EQ(upload->declared_total, c.contract.width * c.contract.height * 4);
            EXPECT_EQ(upload->bytes.capacity(), upload->declared_total) << "reserved once at begin";
            EXPECT_TRUE(upload->bytes.empty());
            ASSERT_TRUE(upload->cancel);
            EXPECT_FALSE(upload->cancel->load());
        } else {
            ASSERT_FALSE(upload.has_value());
            EXPECT_EQ(upload.error(), c.failure) << c.contract.width << "x" << c.contract.height;
        }
    }
}

// Holds the one upload a case works on. Calling begin again replaces it, which also gives a usable
// upload back after the member was moved into finish.
struct UploadFixture : ::testing::Test {
    ManualClock clock;
    PendingUpload upload;
    void begin(std::uint64_t width, std::uint64_t height) {
        auto begun = begin_source_upload70y(contract(width, height), {}, clock.now());
        ASSERT_TRUE(begun.has_value());
        // A failed ASSERT leaves only this helper, not the calling case, which would then go on
        // with the earlier upload.
        upload = std::move(*begun);
    }
};

TEST_F(UploadFixture, Base64ChunkLengthLimits) {
    begin(2000, 2000);
    const auto full = pattern(65'536);
    const std::string text = encode_base64(full);
    // 65,536 bytes make 21,845 full groups of three and one byte over, so 21,846 groups of four
    // characters, or 87,384.
    ASSERT_EQ(text.size(), 87'384u);
    const std::uint8_t* before = nullptr;
    ASSERT_TRUE(append_upload_chunk(upload, 0, text, clock.now()).has_value());
    // The address is taken once the first chunk is in and compared after the second. Growth past
    // the reserved capacity would move the block and change it.
    before = upload.bytes.data();
    EXPECT_EQ(upload.bytes.size(), 65'536u);
    EXPECT_EQ(std::vector<std::uint8_t>(upload.bytes.begin(), upload.bytes.end()), full);

    // The offset is right here, so the refusal comes from the length alone: 87,385 characters
    // against the 87,384 just accepted.
    auto too_long = append_upload_chunk(upload, 65'536, text + "A", clock.now());
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "Invalid upload offset/chunk length");
    // 87,388 characters of valid base64 are refused by their length first, too.
    auto longer_valid = append_upload_chunk(upload, 65'536, text + "AAAA", clock.now());
    ASSERT_FALSE(longer_valid);
    EXPECT_EQ(longer_valid.error(), "Invalid upload offset/chunk length");
    EXPECT_EQ(upload.bytes.size(), 65'536u);
    ASSERT_TRUE(append_upload_chunk(upload, 65'536, text, clock.now()));
    EXPECT_EQ(upload.bytes.data(), before) << "appending never reallocates";
}

TEST_F(UploadFixture, WrongOffsetLeavesStateAndTheSameChunkIsAcceptedWhenResent) {
    begin(100, 100);
    const std::string chunk = encode_base64(pattern(1000));
    ASSERT_TRUE(append_upload_chunk(upload, 0, chunk, clock.now()));
    const auto activity = upload.last_activity;
    clock.advance(5s);
    // With 1000 bytes held, 0 is a resend of the first chunk, 999 overlaps by one byte and 1001
    // would leave a hole of one. A refusal must not renew last_activity either, or wrong chunks
    // could keep an upload alive; the clock was moved 5 s so that a renewal would show.
    for (std::uint64_t wrong : {std::uint64_t{0}, std::uint64_t{999}, std::uint64_t{1001}}) {
        auto refused = append_upload_chunk(upload, wrong, chunk, clock.now());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Invalid upload offset/chunk length");
        EXPECT_EQ(upload.bytes.size(), 1000u);
        EXPECT_EQ(upload.last_activity, activity);
    }
    // A failing decode also leaves it unchanged.
    auto bad = append_upload_chunk(upload, 1000, "QR==", clock.now());
    ASSERT_FALSE(bad);
    // Two characters before the pads carry 12 bits, of which one byte uses 8. R is 17, binary
    // 010001, so its low four bits are 0001 where the canonical form needs zeros.
    EXPECT_EQ(bad.error(), "Noncanonical base64");
    EXPECT_EQ(upload.bytes.size(), 1000u);
    ASSERT_TRUE(append_upload_chunk(upload, 1000, chunk, clock.now()));
    EXPECT_EQ(upload.bytes.size(), 2000u);
    EXPECT_EQ(upload.last_activity, clock.now());
}

TEST_F(UploadFixture, EmptyChunkAndDeclaredTotalBoundary) {
    begin(10, 10);  // 400 bytes
    // An empty chunk at the right offset is refused with the same sentence as too many bytes, so a
    // caller cannot tell the two apart by the text.
    auto empty = append_upload_chunk(upload, 0, "", clock.now());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Upload exceeds declared dimensions");
    ASSERT_TRUE(append_upload_chunk(upload, 0, encode_base64(pattern(399)), clock.now()));
    // 399 + 2 = 401 bytes against 400 declared. The chunk is refused whole; the one byte that
    // would have fitted is not kept.
    auto over = append_upload_chunk(upload, 399, encode_base64(pattern(2)), clock.now());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Upload exceeds declared dimensions");
    EXPECT_EQ(upload.bytes.size(), 399u);
    // Invalid base64 that would also overflow reports the decoder's sentence first.
    auto bad_and_long = append_upload_chunk(upload, 399, "QQ=A", clock.now());
    ASSERT_FALSE(bad_and_long);
    EXPECT_EQ(bad_and_long.error(), "Invalid base64 padding");
    // After three refusals the last single byte still goes in at offset 399, so a refused chunk
    // does not end the upload.
    ASSERT_TRUE(append_upload_chunk(upload, 399, encode_base64(pattern(1)), clock.now()));
    EXPECT_EQ(upload.bytes.size(), 400u);
}

TEST_F(UploadFixture, ExpiryAfterNinetySeconds) {
    begin(10, 10);
    // Exactly 90 s of idling is still in time. The chunk accepted here renews the activity time,
    // so the next wait is counted from this moment and not from begin.
    clock.advance(90s);
    EXPECT_TRUE(append_upload_chunk(upload, 0, encode_base64(pattern(4)), clock.now()));
    clock.advance(90'001ms);
    // The three calls run in order while the list is built, before the first check. Each has the
    // right offset and a chunk that would fit, so expiry is the one reason left to refuse it,
    // whichever way the bytes are sent.
    for (auto result : {append_upload_chunk(upload, 4, encode_base64(pattern(4)), clock.now()),
                        append_bounded_binary_chunk(upload, 4, pattern(4), clock.now()),
                        append_bounded_preview_chunk(upload, 4, encode_base64(pattern(4)), clock.now())}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Native upload expired; prepare again");
    }
    EXPECT_EQ(upload.bytes.size(), 4u);
}

TEST_F(UploadFixture, RawBodiesLastChunkExactVersusOneByteOver) {
    begin(1000, 1000);  // 4,000,000 bytes
    const auto piece = pattern(1'048'576);
    std::uint64_t offset = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(append_bounded_binary_chunk(upload, offset, piece, clock.now()));
        offset += piece.size();
    }
    // Three pieces of 1,048,576 bytes make 3,145,728, which leaves 854,272. One byte more is
    // refused as a whole, and exactly that many is accepted below.
    const std::size_t rest = 4'000'000 - offset;
    auto over = append_bounded_binary_chunk(upload, offset, pattern(rest + 1), clock.now());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Invalid bounded binary source chunk");
    // In turn an empty body, an offset one too high and a body one byte above the largest piece
    // accepted before. The last would also run past the declared total; all three answer with the
    // same sentence.
    for (auto bad : {append_bounded_binary_chunk(upload, offset, {}, clock.now()),
                     append_bounded_binary_chunk(upload, offset + 1, pattern(1), clock.now()),
                     append_bounded_binary_chunk(upload, offset, pattern(1'048'577), clock.now())}) {
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), "Invalid bounded binary source chunk");
    }
    ASSERT_TRUE(append_bounded_binary_chunk(upload, offset, pattern(rest), clock.now()));
    EXPECT_EQ(upload.bytes.size(), 4'000'000u);
}

TEST_F(UploadFixture, PreviewChunkLimits) {
    begin(1000, 1000);
    auto empty = append_bounded_preview_chunk(upload, 0, "", clock.now());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Invalid bounded preview source chunk");
    // 1,048,576 bytes need 349,526 groups of four characters, or 1,398,104. This longest text is
    // accepted at the end, and one more group is refused.
    const std::string mib = encode_base64(pattern(1'048'576));
    ASSERT_EQ(mib.size(), 1'398'104u);
    auto too_long = append_bounded_preview_chunk(upload, 0, mib + "AAAA", clock.now());
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "Invalid bounded preview source chunk");
    auto wrong_offset = append_bounded_preview_chunk(upload, 1, mib, clock.now());
    ASSERT_FALSE(wrong_offset);
    EXPECT_EQ(wrong_offset.error(), "Invalid bounded preview source chunk");
    // Three characters are not a multiple of four. Offset and size are in order, so the decoder's
    // own sentence comes through instead of the chunk sentence.
    auto bad = append_bounded_preview_chunk(upload, 0, "QQ=", clock.now());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid base64 length");
    ASSERT_TRUE(append_bounded_preview_chunk(upload, 0, mib, clock.now()));
    EXPECT_EQ(upload.bytes.size(), 1'048'576u);
}

TEST_F(UploadFixture, LongPreviewChunksDecodeAsOnePass) {
    // 262,144 groups: blocks of 4,096 groups taken by several decoders.
    const std::vector<std::uint8_t> bytes = pattern(786'432, 7);
    const std::string text = encode_base64(bytes);
    // 32,768 groups are eight blocks of 4,096, so this position, 131,072, starts a block and the
    // character before it ends one. The changes sit on both sides of it, where separately decoded
    // ranges meet.
    const std::size_t edge = 32'768 * 4;  // a block's first character
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, char>> changes;  // position, new character
        const char* failure;
    };
    // The fault that comes first in the text decides the sentence, whichever decoder meets its own
    // fault first. With a pad at 131,071 and a bad byte at 393,221 the padding is reported; with a
    // bad byte at 9 and a pad at 131,075 it is the byte.
    const Case cases[] = {
        {"padding ending a range before the last", {{edge - 1, '='}}, "Invalid base64 padding"},
        {"two pads ending a range", {{edge - 2, '='}, {edge - 1, '='}}, "Invalid base64 padding"},
        {"bad byte first in a range", {{edge, '!'}}, "Invalid base64 byte"},
        {"bad byte last before a range", {{edge - 1, '!'}}, "Invalid base64 byte"},
        {"earlier range's padding before a later bad byte", {{3 * edge + 5, '!'}, {edge - 1, '='}},
         "Invalid base64 padding"},
        {"earlier bad byte before a later range's padding", {{edge + 3, '='}, {9, '*'}}, "Invalid base64 byte"},
        {"bad byte in the last group", {{text.size() - 3, '-'}}, "Invalid base64 byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        begin(1000, 1000);
        // Three bytes already in the buffer make the long chunk start at offset 3, so the decoders
        // must write behind existing data and a refusal must go back to 3, not to 0.
        ASSERT_TRUE(append_bounded_preview_chunk(upload, 0, encode_base64(pattern(3)), clock.now()));
        std::string changed = text;
        for (auto [at, ch] : c.changes) changed[at] = ch;
        auto refused = append_bounded_preview_chunk(upload, 3, changed, clock.now());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.failure);
        // The strict checker reads the same text on its own, so both ways of reading it must agree
        // on the sentence.
        EXPECT_EQ(refused.error(), check_base64_strict(changed).error());
        EXPECT_EQ(upload.bytes.size(), 3u);
        // The intact text goes in at the same offset of the same upload, which shows that blocks
        // decoded before the refusal left nothing behind.
        ASSERT_TRUE(append_bounded_preview_chunk(upload, 3, text, clock.now()));
        ASSERT_EQ(upload.bytes.size(), 3 + bytes.size());
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), upload.bytes.data() + 3));
    }
    // Padded ends and a noncanonical one, after a whole range of groups.
    for (std::size_t length : {786'431u, 786'430u}) {
        // 786,431 bytes leave two over after the groups of three and end in one pad; 786,430 leave
        // one over and end in two.
        begin(1000, 1000);
        const std::vector<std::uint8_t> padded = pattern(length, 200);
        ASSERT_TRUE(append_bounded_preview_chunk(upload, 0, encode_base64(padded), clock.now()));
        EXPECT_EQ(std::vector<std::uint8_t>(upload.bytes.data(), upload.bytes.data() + upload.bytes.size()), padded);
        std::string noncanonical = encode_base64(padded);
        // The character before the first pad holds the unused low bits: two with one pad, four
        // with two. B is 000001, so its lowest bit is set among the unused ones in both cases.
        noncanonical[noncanonical.find('=') - 1] = 'B';  // a bit the padding leaves over
        begin(1000, 1000);
        auto refused = append_bounded_preview_chunk(upload, 0, noncanonical, clock.now());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Noncanonical base64");
        EXPECT_EQ(upload.bytes.size(), 0u);
    }
}

TEST_F(UploadFixture, FinishConsumesTheUploadInEveryCase) {
    begin(10, 10);
    ASSERT_TRUE(append_bounded_binary_chunk(upload, 0, pattern(399), clock.now()));
    // The upload is moved in even when finish refuses it. It cannot be topped up and finished
    // again, so the next step begins a new one.
    auto short_one = finish_native_upload(std::move(upload), clock.now());
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error(), "Incomplete native upload");

    begin(10, 10);
    ASSERT_TRUE(append_bounded_binary_chunk(upload, 0, pattern(400), clock.now()));
    // All 400 bytes are there, so only the 91 s of idling can be the reason for the refusal.
    clock.advance(91s);
    auto stale = finish_native_upload(std::move(upload), clock.now());
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "Native upload expired; prepare again");

    // The declaration is stored as std::any, and any_cast needs the exact type. A bare literal
    // would be held as const char* and the cast to std::string below would throw.
    auto begun = begin_source_upload70y(contract(10, 10), std::string("declaration"), clock.now());
    ASSERT_TRUE(begun);
    ASSERT_TRUE(append_bounded_binary_chunk(*begun, 0, pattern(400), clock.now()));
    auto done = finish_native_upload(std::move(*begun), clock.now());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->bytes, pattern(400));
    EXPECT_EQ(std::any_cast<std::string>(done->declaration), "declaration");
    EXPECT_EQ(unknown_source_upload_error(), "Unknown native source upload");
}

// A whole source's buffer, once it ends wherever its bytes were handed on to, is the next upload's
// of the same length (its pages still mapped), never one of another length's; the next upload's
// bytes are its own, and a buffer under a megabyte is the heap's.
TEST_F(UploadFixture, AnEndedBufferIsTheNextUploadOfItsLength) {
    const auto first = pattern(4'000'000, 1);
    const auto second = pattern(4'000'000, 9);
    const std::uint8_t* block = nullptr;
    {
        // The block ends the result of finish along with the upload moved into it. Even an
        // incomplete upload gives its buffer back, and the address saved here is compared with the
        // next one.
        begin(1000, 1000);
        block = upload.bytes.data();
        ASSERT_TRUE(append_upload_chunk(upload, 0, encode_base64(std::span(first).first(65'536)), clock.now()));
        auto done = finish_native_upload(std::move(upload), clock.now());
        ASSERT_FALSE(done) << "incomplete";
    }
    // The function takes no argument: what is kept lives outside the fixture and can outlast a
    // single case.
    EXPECT_EQ(kept_upload_bytes(), 4'000'000u);
    begin(1000, 1000);
    EXPECT_EQ(upload.bytes.data(), block);
    EXPECT_EQ(upload.bytes.capacity(), 4'000'000u);
    // The block now belongs to the new upload, so nothing is kept any more and a second upload
    // could not get the same memory.
    EXPECT_EQ(kept_upload_bytes(), 0u);
    // Sends 4,000,000 bytes in slices of the largest raw chunk, the last one cut to what remains.
    // All are overwritten with other values than the first upload wrote, so leftovers in the
    // reused block would fail the comparison.
    for (std::size_t at = 0; at < second.size(); at += kMaxRawChunkBytes) {
        const auto body = std::span(second).subspan(at, std::min(kMaxRawChunkBytes, second.size() - at));
        ASSERT_TRUE(append_bounded_binary_chunk(upload, at, body, clock.now()));
    }
    auto done = finish_native_upload(std::move(upload), clock.now());
    ASSERT_TRUE(done);
    // Moving the bytes out hands the block on. Clearing the finished upload must not give it back
    // while this buffer still holds it; that happens when the last holder ends.
    ByteBuffer handed_on = std::move(done->bytes);
    EXPECT_EQ(handed_on, second);
    *done = FinishedUpload{};
    EXPECT_EQ(kept_upload_bytes(), 0u) << "still held";
    { const ByteBuffer ended = std::move(handed_on); }
    EXPECT_EQ(kept_upload_bytes(), 4'000'000u);

    begin(10, 10);
    EXPECT_EQ(kept_upload_bytes(), 4'000'000u) << "a small buffer is the heap's";
    // 999 x 1000 x 4 = 3,996,000 bytes. The kept block would be large enough, but only an equal
    // length takes it, so it is dropped and the new capacity is exact.
    begin(999, 1000);
    EXPECT_EQ(kept_upload_bytes(), 0u) << "another length lets the block go";
    EXPECT_EQ(upload.bytes.capacity(), 3'996'000u);
}

// Whatever the transport, the reader sees every byte the buffer takes, once and in order, and
// nothing of a chunk that is refused; it goes with the bytes to the finish.
TEST_F(UploadFixture, ReaderSeesEveryAcceptedByteInOrder) {
    // Copies each piece, since a span only points at bytes owned elsewhere. As read is noexcept,
    // an exception from the insert would end the program.
    struct Recorder final : UploadPieceReader {
        std::vector<std::uint8_t> seen;
        std::size_t pieces = 0;
        void read(std::span<const std::uint8_t> piece) noexcept override {
            seen.insert(seen.end(), piece.begin(), piece.end());
            ++pieces;
        }
    };
    begin(300, 300);  // 360,000 bytes
    auto recorder = std::make_shared<Recorder>();
    // Set before the first chunk, so the record starts at byte 0 and can be compared with the
    // whole buffer.
    upload.reader = recorder;
    const auto base64 = pattern(1001, 7);
    const auto raw = pattern(40'001, 3);  // pieces of a raw body, the last one short and split mid-pixel
    const auto preview = pattern(5003, 11);
    std::uint64_t offset = 0;
    ASSERT_TRUE(append_upload_chunk(upload, offset, encode_base64(base64), clock.now()));
    offset += base64.size();
    // Refused chunks are mixed in between accepted ones, one for each transport. The offset is
    // advanced only after a success, so any byte of a refused chunk that reached the reader would
    // shift the record against the buffer.
    ASSERT_FALSE(append_upload_chunk(upload, offset, "QR==", clock.now()));
    ASSERT_FALSE(append_bounded_binary_chunk(upload, offset + 1, raw, clock.now()));
    ASSERT_TRUE(append_bounded_binary_chunk(upload, offset, raw, clock.now()));
    offset += raw.size();
    ASSERT_FALSE(append_bounded_preview_chunk(upload, offset, "QQ=", clock.now()));
    ASSERT_TRUE(append_bounded_preview_chunk(upload, offset, encode_base64(preview), clock.now()));
    offset += preview.size();
    const auto rest = pattern(360'000 - offset, 5);
    ASSERT_TRUE(append_bounded_binary_chunk(upload, offset, rest, clock.now()));
    EXPECT_EQ(recorder->seen, std::vector<std::uint8_t>(upload.bytes.begin(), upload.bytes.end()));
    // Four chunks were accepted, so more than four reads mean that at least one of them was split.
    EXPECT_GT(recorder->pieces, 4u) << "a raw body is read in pieces";
    auto done = finish_native_upload(std::move(upload), clock.now());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->reader, recorder);
}

// Six registries, a job list and the set that points at them. The order in the set is the order of
// the sweep, and the pointers need the registries to live as long as the set.
struct SweepFixture : ::testing::Test {
    ManualClock clock;
    FilledJobs filled;
    BoundsUploads bounds;
    QualityUploads quality;
    SourceUploads source;
    ColorUploads color;
    PrecisionUploads precision;
    LocalDetailUploads local_detail;
    StaleUploadSweepSet set{&bounds, &quality, &source, &color, &precision, &local_detail};

    CancelFlag add(UploadRegistry& registry, std::uint64_t id) {
        auto begun = begin_source_upload70y(contract(1, 1), {}, clock.now());
        // The flag is copied before the upload is moved into the registry. Registry, job list and
        // case then share one flag, which can still be read after the sweep has erased the upload.
        CancelFlag flag = begun->cancel;
        registry.uploads.emplace(id, std::move(*begun));
        filled.jobs[id] = flag;
        return flag;
    }
};

TEST_F(SweepFixture, NinetySecondsSurvivesAndLongerIsRemovedAndUnlisted) {
    CancelFlag old_flag = add(source, 1);
    clock.advance(1ms);
    CancelFlag old_detail = add(local_detail, 3);  // a local detail upload abandoned by a page reload
    clock.advance(1ms);
    CancelFlag young_flag = add(bounds, 2);
    // At the sweep upload 1 has been idle for 90,002 ms, upload 3 for 90,001 ms and upload 2 for
    // 90,000 ms. Removal also sets the cancel flag, so whoever still holds it learns that the
    // upload is gone.
    clock.advance(90s);  // uploads 1 and 3 are more than 90 s idle, upload 2 exactly 90 s
    ASSERT_TRUE(sweep_stale_uploads(filled.jobs, set, clock.now()));
    EXPECT_FALSE(local_detail.uploads.contains(3));
    EXPECT_TRUE(old_detail->load());
    EXPECT_FALSE(filled.jobs.contains(3));
    EXPECT_FALSE(source.uploads.contains(1));
    EXPECT_TRUE(old_flag->load());
    EXPECT_FALSE(filled.jobs.contains(1));
    EXPECT_TRUE(bounds.uploads.contains(2));
    EXPECT_FALSE(young_flag->load());
    EXPECT_TRUE(filled.jobs.contains(2));
}

TEST_F(SweepFixture, ReRegisteredIdKeepsTheOtherRegistration) {
    add(color, 8);
    CancelFlag other = make_cancel_flag();
    // The job entry under 8 now carries another flag than the upload. The sweep must remove the
    // upload but leave this entry, so the same id alone is not enough to unlist a job.
    filled.jobs[8] = other;
    clock.advance(100s);
    ASSERT_TRUE(sweep_stale_uploads(filled.jobs, set, clock.now()));
    EXPECT_FALSE(color.uploads.contains(8));
    ASSERT_TRUE(filled.jobs.contains(8));
    EXPECT_EQ(filled.jobs[8].get(), other.get());
}

TEST_F(SweepFixture, PoisonedRegistryStopsTheSweepAfterTheEarlierOnes) {
    add(bounds, 1);
    add(quality, 2);
    add(source, 3);
    clock.advance(100s);
    try {
        // The guard is destroyed while the exception unwinds, which poisons the mutex.
        auto g = source.mutex.lock();
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
    }
    const auto swept = sweep_stale_uploads(filled.jobs, set, clock.now());
    ASSERT_FALSE(swept.has_value());
    EXPECT_EQ(swept.error(), "poisoned lock: another task failed inside");
    // Bounds and quality stand before source in the set, so they are already emptied when the
    // sweep stops. Source keeps its upload although it is 100 s old.
    EXPECT_TRUE(bounds.uploads.empty());
    EXPECT_TRUE(quality.uploads.empty());
    EXPECT_TRUE(source.uploads.contains(3));
    // An upload begin answers that sentence and lists nothing.
    auto upload = begin_source_upload70y(contract(1, 1), {}, clock.now());
    ASSERT_TRUE(upload);
    // The upload is meant for bounds, which is not poisoned. The sentence comes from source,
    // reached through the set, so one poisoned registry blocks new uploads in the others too.
    auto begun = list_pending_upload(filled, bounds, set, 9, std::move(*upload), clock.now(), 4, "refused");
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(begun.error(), "poisoned lock: another task failed inside");
    EXPECT_FALSE(filled.jobs.contains(9));
    EXPECT_FALSE(bounds.uploads.contains(9));
}

}  // namespace
}  // namespace corv
