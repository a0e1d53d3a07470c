#include "kx_kuznyechik.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace korvax::crypto {

namespace {

using Block = Kuznyechik::Block;

// The substitution of the standard (its table of 256 bytes).
constexpr std::array<std::uint8_t, 256> kPi{{
    0xfc, 0xee, 0xdd, 0x11, 0xcf, 0x6e, 0x31, 0x16, 0xfb, 0xc4, 0xfa, 0xda, 0x23, 0xc5, 0x04, 0x4d, 0xe9, 0x77, 0xf0,
    0xdb, 0x93, 0x2e, 0x99, 0xba, 0x17, 0x36, 0xf1, 0xbb, 0x14, 0xcd, 0x5f, 0xc1, 0xf9, 0x18, 0x65, 0x5a, 0xe2, 0x5c,
    0xef, 0x21, 0x81, 0x1c, 0x3c, 0x42, 0x8b, 0x01, 0x8e, 0x4f, 0x05, 0x84, 0x02, 0xae, 0xe3, 0x6a, 0x8f, 0xa0, 0x06,
    0x0b, 0xed, 0x98, 0x7f, 0xd4, 0xd3, 0x1f, 0xeb, 0x34, 0x2c, 0x51, 0xea, 0xc8, 0x48, 0xab, 0xf2, 0x2a, 0x68, 0xa2,
    0xfd, 0x3a, 0xce, 0xcc, 0xb5, 0x70, 0x0e, 0x56, 0x08, 0x0c, 0x76, 0x12, 0xbf, 0x72, 0x13, 0x47, 0x9c, 0xb7, 0x5d,
    0x87, 0x15, 0xa1, 0x96, 0x29, 0x10, 0x7b, 0x9a, 0xc7, 0xf3, 0x91, 0x78, 0x6f, 0x9d, 0x9e, 0xb2, 0xb1, 0x32, 0x75,
    0x19, 0x3d, 0xff, 0x35, 0x8a, 0x7e, 0x6d, 0x54, 0xc6, 0x80, 0xc3, 0xbd, 0x0d, 0x57, 0xdf, 0xf5, 0x24, 0xa9, 0x3e,
    0xa8, 0x43, 0xc9, 0xd7, 0x79, 0xd6, 0xf6, 0x7c, 0x22, 0xb9, 0x03, 0xe0, 0x0f, 0xec, 0xde, 0x7a, 0x94, 0xb0, 0xbc,
    0xdc, 0xe8, 0x28, 0x50, 0x4e, 0x33, 0x0a, 0x4a, 0xa7, 0x97, 0x60, 0x73, 0x1e, 0x00, 0x62, 0x44, 0x1a, 0xb8, 0x38,
    0x82, 0x64, 0x9f, 0x26, 0x41, 0xad, 0x45, 0x46, 0x92, 0x27, 0x5e, 0x55, 0x2f, 0x8c, 0xa3, 0xa5, 0x7d, 0x69, 0xd5,
    0x95, 0x3b, 0x07, 0x58, 0xb3, 0x40, 0x86, 0xac, 0x1d, 0xf7, 0x30, 0x37, 0x6b, 0xe4, 0x88, 0xd9, 0xe7, 0x89, 0xe1,
    0x1b, 0x83, 0x49, 0x4c, 0x3f, 0xf8, 0xfe, 0x8d, 0x53, 0xaa, 0x90, 0xca, 0xd8, 0x85, 0x61, 0x20, 0x71, 0x67, 0xa4,
    0x2d, 0x2b, 0x09, 0x5b, 0xcb, 0x9b, 0x25, 0xd0, 0xbe, 0xe5, 0x6c, 0x52, 0x59, 0xa6, 0x74, 0xd2, 0xe6, 0xf4, 0xb4,
    0xc0, 0xd1, 0x66, 0xaf, 0xc2, 0x39, 0x4b, 0x63, 0xb6,
}};

// Coefficients of the linear function l, for the bytes of a block in storage
// order (the first stored byte is the most significant of the 128-bit value).
constexpr std::array<std::uint8_t, 16> kLinear{{148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1}};

// Multiplication in GF(2^8) modulo x^8 + x^7 + x^6 + x + 1.
std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b)
{
    std::uint8_t product = 0;
    while (b != 0) {
        if ((b & 1) != 0) {
            product ^= a;
        }
        const bool carry = (a & 0x80) != 0;
        a = static_cast<std::uint8_t>(a << 1);
        if (carry) {
            a ^= 0xc3;
        }
        b >>= 1;
    }
    return product;
}

// The transformation R: l of the whole block becomes the first byte, the
// others move one place towards the end.
void transform_r(Block& a)
{
    std::uint8_t l = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        l ^= gf_mul(a[i], kLinear[i]);
    }
    for (std::size_t i = 15; i > 0; --i) {
        a[i] = a[i - 1];
    }
    a[0] = l;
}

// The transformation L: R applied sixteen times.
void transform_l(Block& a)
{
    for (int i = 0; i < 16; ++i) {
        transform_r(a);
    }
}

// L is linear, so L(S(x)) is the exclusive or over the positions i of
// L applied to a block holding only S(x_i) at position i. The tables hold
// those 16 x 256 blocks; they are built once, at their first use.
struct LsTables {
    std::array<std::array<Block, 256>, 16> t{};

    LsTables()
    {
        for (std::size_t pos = 0; pos < 16; ++pos) {
            for (std::size_t value = 0; value < 256; ++value) {
                Block b{};
                b[pos] = kPi[value];
                transform_l(b);
                t[pos][value] = b;
            }
        }
    }
};

const LsTables& ls_tables()
{
    static const LsTables tables;
    return tables;
}

// L(S(X[k](a))): the round without the final key addition.
Block lsx(const Block& a, const Block& k)
{
    const LsTables& tables = ls_tables();
    Block out{};
    for (std::size_t pos = 0; pos < 16; ++pos) {
        const Block& row = tables.t[pos][static_cast<std::uint8_t>(a[pos] ^ k[pos])];
        for (std::size_t i = 0; i < 16; ++i) {
            out[i] ^= row[i];
        }
    }
    return out;
}

void xor_into(Block& a, const Block& b)
{
    for (std::size_t i = 0; i < 16; ++i) {
        a[i] ^= b[i];
    }
}

void increment(Block& counter)
{
    for (std::size_t i = counter.size(); i > 0; --i) {
        if (++counter[i - 1] != 0) {
            break;
        }
    }
}

} // namespace

Kuznyechik::Kuznyechik(const Key& key)
{
    Block k1{};
    Block k2{};
    std::copy(key.begin(), key.begin() + 16, k1.begin());
    std::copy(key.begin() + 16, key.end(), k2.begin());
    round_keys_[0] = k1;
    round_keys_[1] = k2;
    // Each pair of round keys comes from the previous pair through eight
    // Feistel steps keyed by the constants C_i = L(i).
    for (int pair = 1; pair < 5; ++pair) {
        for (int step = 1; step <= 8; ++step) {
            Block c{};
            c[15] = static_cast<std::uint8_t>(8 * (pair - 1) + step);
            transform_l(c);
            Block next = lsx(k1, c);
            xor_into(next, k2);
            k2 = k1;
            k1 = next;
        }
        round_keys_[2 * pair] = k1;
        round_keys_[2 * pair + 1] = k2;
    }
    OPENSSL_cleanse(k1.data(), k1.size());
    OPENSSL_cleanse(k2.data(), k2.size());
}

Kuznyechik::~Kuznyechik()
{
    OPENSSL_cleanse(round_keys_.data(), sizeof(round_keys_));
}

Kuznyechik::Block Kuznyechik::encrypt_block(const Block& plain) const
{
    Block state = plain;
    for (std::size_t round = 0; round < 9; ++round) {
        state = lsx(state, round_keys_[round]);
    }
    xor_into(state, round_keys_[9]);
    return state;
}

KuznyechikCtr::KuznyechikCtr(const Kuznyechik::Key& key, const Kuznyechik::Block& initial_counter)
    : cipher_(key), counter_(initial_counter)
{}

KuznyechikCtr::~KuznyechikCtr()
{
    OPENSSL_cleanse(counter_.data(), counter_.size());
    OPENSSL_cleanse(key_stream_.data(), key_stream_.size());
}

void KuznyechikCtr::apply(std::uint8_t* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (used_ == Kuznyechik::block_size) {
            key_stream_ = cipher_.encrypt_block(counter_);
            increment(counter_);
            used_ = 0;
        }
        data[i] ^= key_stream_[used_++];
    }
}

void KuznyechikCtr::apply(std::string& data)
{
    apply(reinterpret_cast<std::uint8_t*>(data.data()), data.size());
}

Kuznyechik::Key key_from_text(std::string_view text)
{
    Kuznyechik::Key key{};
    std::copy_n(text.begin(), std::min(text.size(), key.size()), key.begin());
    return key;
}

Kuznyechik::Block initial_counter()
{
    return counter_from_text(counter_text, 2);
}

Kuznyechik::Block counter_from_text(std::string_view text, std::size_t prefix_length)
{
    Kuznyechik::Block block{};
    const std::size_t n = std::min({text.size(), prefix_length, block.size()});
    std::copy_n(text.begin(), n, block.begin());
    return block;
}

std::string ctr_apply(const Kuznyechik::Key& key, const Kuznyechik::Block& initial_counter, std::string data)
{
    KuznyechikCtr ctr(key, initial_counter);
    ctr.apply(data);
    return data;
}

} // namespace korvax::crypto
