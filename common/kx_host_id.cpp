#include "kx_host_id.h"

#include "kx_keyed_hash.h"
#include "kx_kuznyechik.h"
#include "kx_paths.h"
#include "kx_utils_common.h"

#include <openssl/crypto.h>

#include <fstream>
#include <stdexcept>
#include <utility>

#include <sys/utsname.h>

namespace kx_utils_common {

namespace {

// The key of the cipher: the first 32 characters of the host identifier,
// taken as bytes.
korvax::crypto::Kuznyechik::Key host_key()
{
    std::string id = server::hardware_id();
    const korvax::crypto::Kuznyechik::Key key = korvax::crypto::key_from_text(id.substr(0, 32));
    OPENSSL_cleanse(id.data(), id.size());
    return key;
}

// Enciphers or deciphers in place under the host key.
void apply_host_cipher(std::string& data)
{
    korvax::crypto::Kuznyechik::Key key = host_key();
    korvax::crypto::KuznyechikCtr ctr(key, korvax::crypto::initial_counter());
    OPENSSL_cleanse(key.data(), key.size());
    ctr.apply(data);
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string system_name()
{
    struct utsname names {};
    return ::uname(&names) == 0 ? std::string(names.sysname) : std::string();
}

// The first line of the machine identifier file, without its line feed;
// empty when the file cannot be opened.
std::string machine_id()
{
    std::ifstream in(korvax::paths::system_path(korvax::paths::SystemPath::MachineId));
    std::string line;
    if (in) {
        std::getline(in, line);
    }
    return line;
}

} // namespace

std::string get_nodename()
{
    struct utsname names {};
    return ::uname(&names) == 0 ? std::string(names.nodename) : std::string();
}

namespace server {

std::string hardware_id()
{
    const korvax::hash::hash_value hash =
        korvax::hash::sha::make_hash<korvax::hash::hash_value>(get_nodename() + machine_id() + system_name());
    return digest_as_string(hash.data(), static_cast<unsigned int>(hash.size()));
}

void encrypt_string(std::string& text)
{
    std::string data = text;
    data.resize((text.size() / korvax::crypto::Kuznyechik::block_size + 1) * korvax::crypto::Kuznyechik::block_size,
                '\0');
    apply_host_cipher(data);
    std::string hex =
        digest_as_string(reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned int>(data.size()));
    OPENSSL_cleanse(text.data(), text.size());
    text = std::move(hex);
}

void decrypt_string(std::string& text)
{
    // Every pair of characters is one byte; a pair that is not hexadecimal
    // gives 0, and an odd last character has no pair and is left out.
    std::string data;
    data.reserve(text.size() / 2);
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        data.push_back(high < 0 || low < 0 ? '\0' : static_cast<char>(high * 16 + low));
    }
    apply_host_cipher(data);
    const std::size_t end = data.find('\0');
    text.assign(data, 0, end);
    OPENSSL_cleanse(data.data(), data.size());
}

} // namespace server
} // namespace kx_utils_common
