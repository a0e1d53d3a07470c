// The keyed hash that names the resource lock files: HMAC-SHA-256 under a
// key of 93 decimal digits shared by every program of the backup system.
//
// The key is a setting. It is read once from the file
// korvax::paths::lock_name_key_file() ("<root>/etc/korvax_lock_name.key"),
// which must be a regular file owned by root (or by the user the program runs
// as) that neither group nor others may read or write, holding the 93 digits
// and at most one line end. When that file does not exist, the built-in
// default is used. Every program that must find the same lock files uses the
// same value, so the default never changes.
#pragma once

#include <array>
#include <string>
#include <utility>

namespace korvax::hash {

using hash_value = std::array<unsigned char, 32>;

// The key's text. Throws std::runtime_error (and logs the reason) when the
// key file exists but is refused: readable or writable by group or others,
// owned by another user, not a regular file (a symbolic link included), or
// not 93 decimal digits. The outcome is read once per key-file path and
// kept for the life of the process.
std::string lock_name_key();

namespace sha {

// Computes the hash of one text; callable once, as an rvalue.
template <typename Result>
struct Hasher;

template <>
struct Hasher<hash_value> {
    hash_value operator()(std::string text) &&;
};

// HMAC-SHA-256 (RFC 2104) of the text's bytes under the key above.
template <typename Result>
Result make_hash(std::string text)
{
    return Hasher<Result>{}(std::move(text));
}

} // namespace sha

// 64 lowercase hexadecimal characters, the bytes taken from the last to the
// first: the text begins with the last byte of the hash.
std::string to_string(const hash_value& hash);

} // namespace korvax::hash
