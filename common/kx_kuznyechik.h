// The Kuznyechik block cipher (GOST R 34.12-2015: 128-bit block, 256-bit
// key), encryption direction only, and its counter mode (GOST R 34.13-2015).
//
// Counter mode needs only the encryption direction: the key stream is the
// encryption of successive counter blocks, and the same operation both
// enciphers and deciphers. The client uses it for the storage records file of
// a task and for the host-bound string cipher.
//
// Byte order follows the standard's test vectors: a block or key written as
// hexadecimal text is stored first character pair first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvax::crypto {

class Kuznyechik {
public:
    static constexpr std::size_t block_size = 16;
    static constexpr std::size_t key_size = 32;
    using Block = std::array<std::uint8_t, block_size>;
    using Key = std::array<std::uint8_t, key_size>;

    explicit Kuznyechik(const Key& key);
    ~Kuznyechik(); // wipes the round keys

    Kuznyechik(const Kuznyechik&) = default;
    Kuznyechik& operator=(const Kuznyechik&) = default;

    Block encrypt_block(const Block& plain) const;

private:
    std::array<Block, 10> round_keys_;
};

// Counter mode. The counter block starts at `initial_counter` and after each
// block is increased by one as a 128-bit big-endian number (the last byte is
// the lowest; carries run towards the first byte, and all ones wraps to
// zero). For the standard's form with a 64-bit initial vector, the initial
// counter is the vector followed by eight zero bytes.
class KuznyechikCtr {
public:
    KuznyechikCtr(const Kuznyechik::Key& key, const Kuznyechik::Block& initial_counter);
    ~KuznyechikCtr(); // wipes the counter and the unused key stream

    KuznyechikCtr(const KuznyechikCtr&) = delete;
    KuznyechikCtr& operator=(const KuznyechikCtr&) = delete;

    // Combines the next `size` bytes of the key stream with `data` by
    // exclusive or. Successive calls continue the stream, so data may come in
    // pieces of any length; a last partial block uses the first bytes of its
    // key-stream block.
    void apply(std::uint8_t* data, std::size_t size);
    void apply(std::string& data);

private:
    Kuznyechik cipher_;
    Kuznyechik::Block counter_;
    Kuznyechik::Block key_stream_{};
    std::size_t used_ = Kuznyechik::block_size; // bytes of key_stream_ consumed
};

// A key from text: its first 32 bytes, padded with zero bytes when shorter.
Kuznyechik::Key key_from_text(std::string_view text);

// A counter block from text: its first `prefix_length` bytes (at most 16,
// fewer when the text is shorter) followed by zero bytes.
Kuznyechik::Block counter_from_text(std::string_view text, std::size_t prefix_length);

// The fixed text of 15 printable characters whose first two bytes start the
// counter of every text that the backup system enciphers in counter mode
// (the host-bound strings and the task's storage records). Every program
// that writes or reads such a text uses the same value: never change it.
inline constexpr std::string_view counter_text = "KorvaxCtrPrefix";

// The initial counter block of those texts: the first two bytes of
// counter_text followed by fourteen zero bytes.
Kuznyechik::Block initial_counter();

// Enciphers or deciphers `data` in counter mode in one call.
std::string ctr_apply(const Kuznyechik::Key& key, const Kuznyechik::Block& initial_counter, std::string data);

} // namespace korvax::crypto
