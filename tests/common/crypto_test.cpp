#include "kx_kuznyechik.h"

#include <gtest/gtest.h>

#include <string>

namespace kc = korvax::crypto;

namespace {

std::string from_hex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string to_hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

template <typename Array>
Array array_from_hex(const std::string& hex)
{
    Array a{};
    const std::string bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), a.begin());
    return a;
}

template <typename Array>
std::string array_to_hex(const Array& a)
{
    return to_hex(std::string(a.begin(), a.end()));
}

const kc::Kuznyechik::Key kKey =
    array_from_hex<kc::Kuznyechik::Key>("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");

// The four plain-text blocks of the examples of both standards.
const std::string kPlain = from_hex("1122334455667700ffeeddccbbaa9988"
                                    "00112233445566778899aabbcceeff0a"
                                    "112233445566778899aabbcceeff0a00"
                                    "2233445566778899aabbcceeff0a0011");

// Counter-mode example: the initial vector 1234567890abcef0, then 8 zero bytes.
const kc::Kuznyechik::Block kCtrStart = array_from_hex<kc::Kuznyechik::Block>("1234567890abcef00000000000000000");
const std::string kCtrCipher = "f195d8bec10ed1dbd57b5fa240bda1b8"
                               "85eee733f6a13e5df33ce4b33c45dee4"
                               "a5eae88be6356ed3d5e877f13564a3a5"
                               "cb91fab1f20cbab6d1c6d15820bdba73";

} // namespace

TEST(Kuznyechik, EncryptsTheStandardBlocks)
{
    const kc::Kuznyechik cipher(kKey);
    const struct {
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"1122334455667700ffeeddccbbaa9988", "7f679d90bebc24305a468d42b9d4edcd"},
        {"00112233445566778899aabbcceeff0a", "b429912c6e0032f9285452d76718d08b"},
        {"112233445566778899aabbcceeff0a00", "f0ca33549d247ceef3f5a5313bd4b157"},
        {"2233445566778899aabbcceeff0a0011", "d0b09ccde830b9eb3a02c4c5aa8ada98"},
    };
    for (const auto& c : cases) {
        const auto out = cipher.encrypt_block(array_from_hex<kc::Kuznyechik::Block>(c.plain));
        EXPECT_EQ(array_to_hex(out), c.cipher) << c.plain;
    }
}

TEST(KuznyechikCtr, StandardExampleBothDirections)
{
    EXPECT_EQ(to_hex(kc::ctr_apply(kKey, kCtrStart, kPlain)), kCtrCipher);
    EXPECT_EQ(kc::ctr_apply(kKey, kCtrStart, from_hex(kCtrCipher)), kPlain);
}

TEST(KuznyechikCtr, PartialLastBlockAndPiecesMatchOneCall)
{
    // A text that ends inside a block uses the first bytes of that block's key
    // stream: the result is the prefix of the whole-block result.
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 50u, 63u}) {
        EXPECT_EQ(to_hex(kc::ctr_apply(kKey, kCtrStart, kPlain.substr(0, length))), kCtrCipher.substr(0, 2 * length))
            << length;
    }
    // Data given in pieces of uneven length continues the same key stream.
    std::string data = kPlain;
    kc::KuznyechikCtr ctr(kKey, kCtrStart);
    std::size_t offset = 0;
    for (std::size_t piece : {1u, 14u, 17u, 0u, 16u, 16u}) {
        ctr.apply(reinterpret_cast<std::uint8_t*>(&data[offset]), piece);
        offset += piece;
    }
    ASSERT_EQ(offset, data.size());
    EXPECT_EQ(to_hex(data), kCtrCipher);
}

TEST(KuznyechikCtr, CounterCarriesAcrossBytesAndWraps)
{
    const kc::Kuznyechik cipher(kKey);
    const struct {
        const char* start;
        const char* next;
    } cases[] = {
        {"000000000000000000000000000000ff", "00000000000000000000000000000100"},
        {"0000000000000000ffffffffffffffff", "00000000000000010000000000000000"},
        {"12ffffffffffffffffffffffffffffff", "13000000000000000000000000000000"},
        {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        const auto start = array_from_hex<kc::Kuznyechik::Block>(c.start);
        const auto next = array_from_hex<kc::Kuznyechik::Block>(c.next);
        const auto b1 = cipher.encrypt_block(start);
        const auto b2 = cipher.encrypt_block(next);
        const std::string expected = std::string(b1.begin(), b1.end()) + std::string(b2.begin(), b2.begin() + 5);
        // Zero bytes reveal the key stream itself.
        EXPECT_EQ(to_hex(kc::ctr_apply(kKey, start, std::string(21, '\0'))), to_hex(expected)) << c.start;
    }
}

TEST(KuznyechikCtr, KeyAndCounterFromText)
{
    // A short key is padded with zero bytes, a long one cut at 32 bytes.
    const auto short_key = kc::key_from_text("secret");
    EXPECT_EQ(array_to_hex(short_key), "736563726574" + std::string(52, '0'));
    const std::string long_text(40, 'k');
    EXPECT_EQ(array_to_hex(kc::key_from_text(long_text)), to_hex(std::string(32, 'k')));
    // The counter keeps the requested prefix and zeros after it.
    EXPECT_EQ(array_to_hex(kc::counter_from_text("AB-fixed-text", 2)), "4142" + std::string(28, '0'));
    EXPECT_EQ(array_to_hex(kc::counter_from_text("A", 2)), "41" + std::string(30, '0'));
}

// Other programs of the backup system read what we encipher: the initial
// counter is fixed for good.
TEST(KuznyechikCtr, InitialCounterIsFixed)
{
    const auto counter = korvax::crypto::initial_counter();
    EXPECT_EQ(korvax::crypto::counter_text.size(), 15u);
    EXPECT_EQ(counter[0], 'K');
    EXPECT_EQ(counter[1], 'o');
    for (std::size_t i = 2; i < counter.size(); ++i) {
        EXPECT_EQ(counter[i], 0) << i;
    }
}
