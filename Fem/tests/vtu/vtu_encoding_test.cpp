// Base64 and the zlib block layout, decoded by the test's own reader.
#include "Fem/general/base64.hpp"
#include "Fem/general/error.hpp"
#include "Fem/general/zlib_blocks.hpp"
#include "Fem/tests/vtu/vtu_test_util.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

namespace fem::vtutest {
namespace {

TEST(Encoding, Base64MatchesTheStandardVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
    };
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(EncodeBase64(raw.data(), raw.size()), text) << raw;
        const auto back = DecodeBase64(text);
        EXPECT_EQ(std::string(back.begin(), back.end()), raw);
    }
    std::string out = "x";
    AppendBase64(out, "foo", 3);
    EXPECT_EQ(out, "xZm9v");
}

// Every one of the 2^24 byte triples is encoded as RFC 4648 defines it, six bits to a character (with a
// padded tail of one and of two bytes after them).
TEST(Encoding, Base64OfEveryTripleIsSixBitsToACharacter) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t triples = std::size_t(1) << 24;
    std::vector<unsigned char> bytes(3 * triples + 2);
    for (std::size_t t = 0; t < triples; t++) {
        bytes[3 * t] = static_cast<unsigned char>(t >> 16);
        bytes[3 * t + 1] = static_cast<unsigned char>(t >> 8);
        bytes[3 * t + 2] = static_cast<unsigned char>(t);
    }
    bytes[3 * triples] = 0xfb;
    bytes[3 * triples + 1] = 0xff;
    const std::string text = EncodeBase64(bytes.data(), 3 * triples);
    ASSERT_EQ(text.size(), 4 * triples);
    std::string expected(4 * triples, '\0');
    for (std::size_t t = 0; t < triples; t++) {
        expected[4 * t] = alphabet[t >> 18];
        expected[4 * t + 1] = alphabet[(t >> 12) & 63];
        expected[4 * t + 2] = alphabet[(t >> 6) & 63];
        expected[4 * t + 3] = alphabet[t & 63];
    }
    const auto differ = std::mismatch(text.begin(), text.end(), expected.begin());
    EXPECT_TRUE(differ.first == text.end())
        << "first difference in triple " << (differ.first - text.begin()) / 4;
    // The last triple and a tail.
    const unsigned char* last = bytes.data() + 3 * (triples - 1);
    EXPECT_EQ(EncodeBase64(last, 4), "////+w==");
    EXPECT_EQ(EncodeBase64(last, 5), "////+/8=");
}

TEST(Encoding, ZlibBlocksHeaderAndRoundTrip) {
    const std::size_t bs = 64;
    struct Case {
        std::size_t n;
        std::uint32_t blocks, last;
    };
    const Case cases[] = {{0, 0, 0}, {5, 1, 5}, {bs, 1, 0}, {2 * bs, 2, 0}, {2 * bs + 5, 3, 5}};
    for (const Case& c : cases) {
        std::string data(c.n, '\0');
        for (std::size_t i = 0; i < c.n; i++)
            data[i] = char((i * 7 + i / 13) % 251);
        const ZlibBlocks z = CompressZlibBlocks(data.data(), data.size(), 1, bs);
        ASSERT_EQ(z.header.size(), 3u + c.blocks) << c.n;
        EXPECT_EQ(z.header[0], c.blocks);
        EXPECT_EQ(z.header[1], bs);
        EXPECT_EQ(z.header[2], c.last);
        std::size_t total = 0;
        for (std::size_t b = 0; b < c.blocks; b++)
            total += z.header[3 + b];
        EXPECT_EQ(total, z.data.size());
        // The layout a VTK file carries: the encoded header, then the encoded blocks.
        std::string header(4 * z.header.size(), '\0');
        for (std::size_t i = 0; i < z.header.size(); i++)
            for (int k = 0; k < 4; k++)
                header[4 * i + k] = char((z.header[i] >> (8 * k)) & 255);
        const std::string text =
            EncodeBase64(header.data(), header.size()) + EncodeBase64(z.data.data(), z.data.size());
        const auto back = DecodeBinary(text, true);
        EXPECT_EQ(std::string(back.begin(), back.end()), data) << c.n;
    }
    EXPECT_THROW(CompressZlibBlocks("abc", 3, 0), ErrorException);
    EXPECT_THROW(CompressZlibBlocks("abc", 3, 10), ErrorException);
}

// Streams cut into pieces and encoded a window at a time on threads give AppendBase64's text of the whole
// stream, across the chunk and window boundaries (48 KiB and 12 MiB of bytes) and on any thread count.
TEST(Encoding, Base64OfPiecesOnThreadsIsTheTextOfTheJoinedStream) {
    const std::size_t chunk = 3 * 16384, window = 256 * chunk;
    const std::size_t sizes[] = {0,         1,          2,      3,          chunk - 1,
                                 chunk + 1, window - 2, window, window + 1, 2 * window + 7};
    const int threads = omp_get_max_threads();
    for (const std::size_t n : sizes) {
        std::string data(n, '\0');
        for (std::size_t i = 0; i < n; i++)
            data[i] = char((i * 131 + i / 7) % 256);
        const std::string expected = EncodeBase64(data.data(), data.size());
        // Uneven pieces, an empty one among them.
        const std::size_t cuts[] = {0, std::min<std::size_t>(n, 5), std::min<std::size_t>(n, 5), n / 2, n};
        std::vector<ByteSpan> pieces;
        for (std::size_t k = 0; k + 1 < std::size(cuts); k++)
            pieces.push_back({data.data() + cuts[k], cuts[k + 1] - cuts[k]});
        for (const int t : {1, 3, 8}) {
            omp_set_num_threads(t);
            std::ostringstream text;
            WriteBase64(text, pieces);
            EXPECT_EQ(text.str(), expected) << n << " bytes on " << t << " threads";
        }
    }
    omp_set_num_threads(threads);
}

// Blocks compressed on threads are those of one thread, byte for byte, whatever the thread count.
TEST(Encoding, ZlibBlocksOnThreadsAreTheSameBytes) {
    const int threads = omp_get_max_threads();
    std::vector<double> values(700001);
    for (std::size_t i = 0; i < values.size(); i++)
        values[i] = std::sin(0.001 * double(i)) + double(i % 17);
    const std::size_t n = values.size() * sizeof(double);
    std::string reference;
    std::vector<std::uint32_t> header;
    for (const int t : {1, 2, 8}) {
        omp_set_num_threads(t);
        const ZlibBlockPieces z = CompressZlibBlocksThreaded(values.data(), n, 1);
        std::string joined;
        for (const auto& piece : z.pieces)
            joined += piece;
        if (t == 1) {
            reference = joined;
            header = z.header;
            const auto back = DecodeBinary(EncodeBase64(header.data(), 4 * header.size()) +
                                               EncodeBase64(joined.data(), joined.size()),
                                           true);
            ASSERT_EQ(back.size(), n);
            EXPECT_EQ(std::memcmp(back.data(), values.data(), n), 0);
        } else {
            EXPECT_EQ(z.header, header) << t << " threads";
            EXPECT_EQ(joined, reference) << t << " threads";
        }
    }
    omp_set_num_threads(threads);
    EXPECT_THROW(CompressZlibBlocksThreaded("abc", 3, 0), ErrorException);
}

// Several inputs compressed in one pass give each input's own blocks, byte for byte, on any thread count,
// for empty, tiny, block-sized and multi-megabyte inputs side by side; the visitor sees every block of
// every input once, with its bytes, before it is compressed, and the run visitor every run of blocks once,
// after its last block, with the run's piece as it is returned. What the run visitor throws fails the pass.
TEST(Encoding, ZlibBlocksOfSeveralInputsInOnePassAreEachInputsOwn) {
    const int threads = omp_get_max_threads();
    const std::size_t bs = 32768;
    const std::size_t sizes[] = {0, 1, bs, 3 * 1024 * 1024 + 5, bs + 1, 40 * bs};
    std::vector<std::string> data;
    for (const std::size_t n : sizes) {
        std::string d(n, '\0');
        for (std::size_t i = 0; i < n; i++)
            d[i] = char((i * 2654435761u >> (i % 13)) % (data.size() % 2 == 0 ? 7 : 251));
        data.push_back(std::move(d));
    }
    std::vector<ZlibInput> inputs;
    for (const auto& d : data)
        inputs.push_back({d.data(), d.size()});
    for (const int t : {1, 3, 8}) {
        omp_set_num_threads(t);
        std::vector<std::vector<std::string>> seen(data.size());
        for (std::size_t i = 0; i < data.size(); i++)
            seen[i].resize((data[i].size() + bs - 1) / bs);
        std::vector<std::vector<int>> visits(data.size());
        std::vector<std::vector<std::string>> runs(data.size());
        std::vector<std::vector<int>> runVisits(data.size());
        for (std::size_t i = 0; i < data.size(); i++) {
            visits[i].assign(seen[i].size(), 0);
            runs[i].resize((seen[i].size() + kZlibRunBlocks - 1) / kZlibRunBlocks);
            runVisits[i].assign(runs[i].size(), 0);
        }
        const auto all = CompressZlibBlocksThreaded(
            inputs, 1, bs,
            [&](std::size_t input, std::size_t block, const unsigned char* bytes, std::size_t size) {
                seen[input][block].assign(reinterpret_cast<const char*>(bytes), size);
#pragma omp atomic
                visits[input][block]++;
            },
            [&](std::size_t input, std::size_t run, std::string_view piece) {
                // Every block of the run went through the compressor before.
                for (std::size_t b = run * kZlibRunBlocks;
                     b < std::min(seen[input].size(), (run + 1) * kZlibRunBlocks); b++)
                    EXPECT_EQ(visits[input][b], 1) << "input " << input << ", block " << b;
                runs[input][run] = std::string(piece);
#pragma omp atomic
                runVisits[input][run]++;
            });
        ASSERT_EQ(all.size(), data.size());
        for (std::size_t i = 0; i < data.size(); i++) {
            const ZlibBlocks alone = CompressZlibBlocks(data[i].data(), data[i].size(), 1, bs);
            std::string joined;
            for (const auto& piece : all[i].pieces)
                joined += piece;
            EXPECT_EQ(all[i].header, alone.header) << "input " << i << " on " << t << " threads";
            EXPECT_TRUE(joined == alone.data) << "input " << i << " on " << t << " threads";
            for (std::size_t b = 0; b < seen[i].size(); b++) {
                EXPECT_EQ(visits[i][b], 1) << "input " << i << ", block " << b;
                EXPECT_TRUE(seen[i][b] == data[i].substr(b * bs, bs)) << "input " << i << ", block " << b;
            }
            ASSERT_EQ(runs[i].size(), all[i].pieces.size()) << "input " << i;
            for (std::size_t r = 0; r < runs[i].size(); r++) {
                EXPECT_EQ(runVisits[i][r], 1) << "input " << i << ", run " << r;
                EXPECT_TRUE(runs[i][r] == all[i].pieces[r]) << "input " << i << ", run " << r;
            }
        }
        EXPECT_THROW(CompressZlibBlocksThreaded(inputs, 1, bs, {},
                                                [](std::size_t, std::size_t run, std::string_view) {
                                                    FEM_VERIFY(run < 3, "run " << run << " refused");
                                                }),
                     ErrorException)
            << t << " threads";
    }
    omp_set_num_threads(threads);
    EXPECT_THROW(CompressZlibBlocksThreaded(inputs, 0), ErrorException);
}

// Each block is zlib's compress2 of the block at the level, byte for byte, at every level, for blocks of
// repeated values, of text-like bytes and of incompressible ones, on one thread and on several.
TEST(Encoding, ZlibBlocksAreCompress2OfEachBlockAtEveryLevel) {
    const int threads = omp_get_max_threads();
    const std::size_t bs = 32768, n = 70 * bs + 123; // more than one run of 64 blocks
    std::string data(n, '\0');
    std::uint64_t state = 88172645463325252ULL;
    for (std::size_t i = 0; i < n; i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const std::size_t kind = (i / bs) % 3;
        data[i] = kind == 0 ? char(i / 4096) : kind == 1 ? "the field at the points "[i % 24] : char(state);
    }
    for (const int level : {1, 2, 5, 9})
        for (const int t : {1, 3}) {
            omp_set_num_threads(t);
            const ZlibBlockPieces z = CompressZlibBlocksThreaded(data.data(), n, level, bs);
            std::string joined;
            for (const auto& piece : z.pieces)
                joined += piece;
            ASSERT_EQ(z.header.size(), 3 + (n + bs - 1) / bs);
            std::size_t at = 0;
            std::vector<unsigned char> block(compressBound(uLong(bs)));
            for (std::size_t b = 0; b < z.header.size() - 3; b++) {
                uLongf size = uLongf(block.size());
                ASSERT_EQ(compress2(block.data(), &size, reinterpret_cast<const Bytef*>(data.data()) + b * bs,
                                    uLong(std::min(bs, n - b * bs)), level),
                          Z_OK);
                ASSERT_EQ(z.header[3 + b], size) << "level " << level << ", block " << b;
                ASSERT_EQ(joined.compare(at, size, reinterpret_cast<const char*>(block.data()), size), 0)
                    << "level " << level << ", block " << b << ", " << t << " threads";
                at += size;
            }
            EXPECT_EQ(at, joined.size());
        }
    omp_set_num_threads(threads);
}

// A memo hands out the compressed blocks of evenly stepped 32-bit words (identity and offset sequences,
// constant words, a step that wraps around) that an earlier input or pass compressed, and the output of
// every input stays CompressZlibBlocks' own, byte for byte, on one thread and on several: a block that
// breaks its sequence in one word, a block of odd size and the blocks of other data are compressed as
// they come, and the memo keeps exactly the distinct blocks of the stepped kind.
TEST(Encoding, ZlibBlockMemoGivesTheBlocksOfEvenlySteppedWords) {
    const int threads = omp_get_max_threads();
    const std::size_t bs = 32768, words = bs / 4;
    const auto stepped = [](std::size_t n, std::uint32_t first, std::uint32_t step) {
        std::vector<std::uint32_t> v(n);
        for (std::size_t i = 0; i < n; i++)
            v[i] = first + std::uint32_t(i) * step;
        return v;
    };
    // Identity indices of two lengths (the shorter's full blocks are the longer's first ones), the same with
    // one word changed in block 2, offsets by 4, a constant, a step that wraps, and doubles.
    std::vector<std::vector<std::uint32_t>> data = {
        stepped(5 * words + 100, 0, 1), stepped(3 * words + 7, 0, 1), stepped(5 * words + 100, 0, 1),
        stepped(2 * words, 4, 4),       stepped(3 * words, 11, 0),    stepped(words + 3, 0xfffffff0u, 3)};
    data[2][2 * words + 17] ^= 1;
    std::vector<double> reals(4 * words);
    for (std::size_t i = 0; i < reals.size(); i++)
        reals[i] = double(i % 97) * 0.25;
    std::string odd(bs + 6, 'a'); // constant bytes, but a last block that is no whole number of words
    std::vector<ZlibInput> inputs;
    for (const auto& d : data)
        inputs.push_back({d.data(), d.size() * 4});
    inputs.push_back({reals.data(), reals.size() * sizeof(double)});
    inputs.push_back({odd.data(), odd.size()});
    // Distinct stepped blocks: 5 full identity blocks and the two partial ones of lengths 100 and 7; of the
    // changed copy only its partial block of 100 words is the first input's; 2 offset blocks; one constant
    // block; the wrapping step's full and partial block; the odd input's full block of 'a' words.
    const std::size_t distinct = 5 + 2 + 2 + 1 + 2 + 1;
    for (const int t : {1, 3}) {
        omp_set_num_threads(t);
        ZlibBlockMemo memo;
        for (int pass = 0; pass < 2; pass++) {
            const auto all = CompressZlibBlocksThreaded(inputs, 1, bs, {}, {}, &memo);
            ASSERT_EQ(all.size(), inputs.size());
            for (std::size_t i = 0; i < inputs.size(); i++) {
                const ZlibBlocks alone = CompressZlibBlocks(inputs[i].data, inputs[i].n, 1, bs);
                std::string joined;
                for (const auto& piece : all[i].pieces)
                    joined += piece;
                EXPECT_EQ(all[i].header, alone.header) << "input " << i << ", pass " << pass << ", " << t;
                EXPECT_TRUE(joined == alone.data) << "input " << i << ", pass " << pass << ", " << t;
            }
            EXPECT_EQ(memo.Blocks(), distinct) << "pass " << pass << ", " << t << " threads";
        }
        // 23 stepped blocks a pass, 13 of them distinct: the second pass finds all 23 kept, the first the
        // 10 repeats on one thread (threads that meet a block at the same time may each compress it).
        const long perPass = 6 + 4 + 5 + 2 + 3 + 2 + 1;
        if (t == 1) {
            EXPECT_EQ(memo.Hits(), 2 * perPass - long(distinct));
        }
        EXPECT_GE(memo.Hits(), perPass) << t << " threads";
        EXPECT_LE(memo.Hits(), 2 * perPass - long(distinct)) << t << " threads";
    }
    omp_set_num_threads(threads);
    // The key: first word, step, size and level; none for other bytes.
    const auto ids = stepped(words, 7, 5);
    const auto key = ZlibBlockMemo::KeyOf(reinterpret_cast<const unsigned char*>(ids.data()), bs, 3);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, (ZlibBlockMemo::Key{7, 5, std::uint32_t(bs), 3}));
    EXPECT_FALSE(ZlibBlockMemo::KeyOf(reinterpret_cast<const unsigned char*>(reals.data()), bs, 1));
    EXPECT_FALSE(ZlibBlockMemo::KeyOf(reinterpret_cast<const unsigned char*>(ids.data()), 4, 1));
    EXPECT_FALSE(ZlibBlockMemo::KeyOf(reinterpret_cast<const unsigned char*>(ids.data()), 10, 1));
}

} // namespace
} // namespace fem::vtutest
