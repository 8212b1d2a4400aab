// Base64 and the zlib block layout, decoded by the test's own reader.
#include "Fem/general/base64.hpp"
#include "Fem/general/error.hpp"
#include "Fem/general/zlib_blocks.hpp"
#include "Fem/tests/vtu/vtu_test_util.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace fem::vtutest
