// The host identifier and the host-bound string cipher.
//
// The identifier is HMAC-SHA-256, under the key of the keyed hash
// (kx_keyed_hash.h), of the node name, the first line of the machine
// identifier file and the operating system's name, joined without
// separators; it is written as 64 lowercase hexadecimal characters, first
// byte first (the lock-file names write their hash the other way round).
//
// The cipher enciphers a short text with Kuznyechik in counter mode under a
// key made of the first 32 characters of the identifier, starting from the
// common initial counter block (kx_kuznyechik.h). Other programs of the
// backup system read these texts: the format never changes.
//
// What it protects, and what it does not:
//   - A cipher text copied to another host does not decipher there, and the
//     text cannot be read at a glance in a file or a log.
//   - Everything that makes the key is readable on the host itself: the
//     node name, /etc/machine-id, the OS name and the hash key setting.
//     Anyone who can run a program on the host can decipher.
//   - The counter starts from the same block for every text, so equal texts
//     give equal cipher texts, and nothing detects a changed cipher text
//     (each changed byte changes the same byte of the text).
// It is kept for the texts that the backup system already stores this way.
// Use it for no new secret.
#pragma once

#include <string>

namespace kx_utils_common {

// The node name that uname reports; empty when uname fails.
std::string get_nodename();

namespace server {

// The host identifier. Throws std::runtime_error when the hash key setting
// is refused (kx_keyed_hash.h).
std::string hardware_id();

// Replaces the text by its cipher text: the text, NUL bytes up to the next
// multiple of 16 bytes (always at least one), enciphered, in lowercase
// hexadecimal. Throws as hardware_id does.
void encrypt_string(std::string& text);

// Replaces a cipher text by its text: the deciphered bytes up to the first
// NUL byte (all of them when there is none). Upper and lower case
// hexadecimal are read; a pair of characters that is not a hexadecimal
// number gives the byte 0, and the last character of a text of odd length
// is left out. Throws as hardware_id does.
void decrypt_string(std::string& text);

} // namespace server
} // namespace kx_utils_common
