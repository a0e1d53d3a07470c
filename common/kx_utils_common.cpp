/*
 * Stand-alone helpers with no shared state: text checks that answer false instead of throwing,
 * Base64 and hexadecimal encoders, size and free-space queries, and terminal input that changes
 * echo or line mode and restores the saved attributes afterwards. Failures come back as false, 0
 * or an empty string. The file queries also print the reason to standard error, with the path
 * escaped for logs. Every regular-expression check goes through one matcher that turns Boost's
 * complexity exception into a mismatch.
 */
#include "kx_utils_common.h"

#include "kx_paths.h"
#include "kx_quoting.h"
#include "kx_unique_fd.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/regex.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <linux/fs.h>
#include <pwd.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace kx_utils_common {

namespace {

// Boost's matcher keeps its backtracking state on the heap and gives up on
// runaway inputs with an exception, where the standard library's recursion
// overflows the stack on a long text (a configured address of some hundred
// thousand characters ended the process).
bool whole_match(const std::string& text, const boost::regex& expression)
{
    // regex_match must cover the whole text by itself, so the patterns' ^ and $ change nothing.
    try {
        return boost::regex_match(text, expression);
    } catch (const std::runtime_error&) {
        // Boost reports an input too complex for its limits with an exception derived from
        // std::runtime_error; it counts as no match, so each caller gets a plain false.
        return false;
    }
}

// Opened without waiting: a FIFO must not block a size query.
UniqueFd open_for_query(const std::string& path)
{
    // A failed open yields -1, which get_file_size tests through get() and check_free_space
    // through valid().
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

bool free_space_of(const std::string& path, unsigned long long& available)
{
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) {
        std::perror(("Can't call statfs for: " + korvax::escaped_for_log(path)).c_str());
        return false;
    }
    // f_bavail counts only the blocks free to unprivileged users, unlike f_bfree; 1000 such blocks
    // of 4096 bytes give 4096000.
    available = static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize);
    return true;
}

} // namespace

// --- Checks of text -------------------------------------------------------

bool is_uint(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    try {
        // The round trip refuses any spelling that std::to_string would not produce. "007", "+7",
        // " 7" and "-1" (which stoul wraps to a huge value) all compare unequal, and non-numeric
        // or out-of-range text throws and is caught.
        return std::to_string(std::stoul(text, nullptr, 10)) == text;
    } catch (const std::exception&) {
        return false;
    }
}

bool string_to_uint(const std::string& text, unsigned int& value)
{
    if (!is_uint(text)) {
        return false;
    }
    const unsigned long number = std::stoul(text, nullptr, 10);
    // is_uint accepts values up to the largest unsigned long, so "4294967296" passes it and is
    // refused only here.
    if (number > UINT_MAX) {
        return false;
    }
    value = static_cast<unsigned int>(number);
    return true;
}

bool is_time(const std::string& text)
{
    std::tm time{};
    // The stream's library stops quietly when the text ends inside the
    // format ("12:30" would pass); a line end after the text makes a missing
    // field a failure and is ignored after a complete time.
    std::istringstream in(text + "\n");
    in >> std::get_time(&time, "%H:%M:%S");
    // Text after a complete time is not examined, so "12:30:00 extra" also passes.
    return !in.fail();
}

bool is_hostname(const std::string& text)
{
    // Each dot-separated label has 1 to 63 letters, digits or hyphens and neither starts nor ends
    // with a hyphen, so "a-.b" fails and "a.b-c" passes.
    static const boost::regex expression(
        "^([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9])(\\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9]))*$",
        boost::regex::ECMAScript);
    return whole_match(text, expression);
}

bool is_email(const std::string& text)
{
    static const boost::regex expression("^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,6}$",
                                         boost::regex::ECMAScript);
    return whole_match(text, expression);
}

bool is_https_url_strict(const std::string& text)
{
    static const boost::regex expression(
        "(https://)?[a-zA-Z0-9@:%._\\-\\+~#?&//=]{2,256}\\.[a-z]{2,6}\\b([-a-zA-Z0-9@%._\\-\\//=]*)",
        boost::regex::ECMAScript);
    return whole_match(text, expression);
}

bool is_https_ip_strict(const std::string& text)
{
    static const boost::regex ipv4(
        "https://(([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])\\.){3}([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])",
        boost::regex::ECMAScript);
    static const boost::regex ipv6("https://((([0-9a-fA-F]){1,4})\\:){7}([0-9a-fA-F]){1,4}", boost::regex::ECMAScript);
    return whole_match(text, ipv4) || whole_match(text, ipv6);
}

bool is_ip_address(const std::string& text)
{
    boost::system::error_code error;
    // The error-code overload reports bad text through `error` instead of throwing, and it accepts
    // both IPv4 and IPv6 text.
    boost::asio::ip::make_address(text, error);
    return !error;
}

bool is_valid_uuid(const std::string& text)
{
    try {
        // Malformed text makes string_generator throw, which ends in false.
        const boost::uuids::uuid uuid = boost::uuids::string_generator()(text);
        // The version is the high nibble of byte 6, the first digit of the third group: in
        // "xxxxxxxx-xxxx-4xxx-..." it is 4.
        const unsigned version = uuid.data[6] >> 4;
        return version >= 1 && version <= 5;
    } catch (const std::exception&) {
        return false;
    }
}

bool has_control_character(const std::string& text)
{
    for (const unsigned char c : text) {
        // Bytes are read unsigned, so bytes from 0x80 up do not count here, while tab and newline
        // do.
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

bool is_plain_file_name(const std::string& name)
{
    // Searching for ".." rejects "a..b" as well as the parent entry. Forbidding "/" keeps the name
    // to a single path component.
    return !name.empty() && name != "." && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos && !has_control_character(name);
}

bool check_password_complexity(const std::string& password, std::string& message, bool requirements)
{
    const unsigned min_length = 12;
    const unsigned min_upper = 1;
    const unsigned min_special = 1;
    const unsigned min_digit = 1;
    const std::string requirements_text =
        "Password minimum length must be no shorter than " + std::to_string(min_length) +
        " symbols and must contain at least " + std::to_string(min_upper) + " upper case letter, " +
        std::to_string(min_special) + " special character, " + std::to_string(min_digit) + " digit";
    // When `requirements` is set, the caller wants only the text. A short password fails before
    // any character is examined.
    if (requirements || password.size() < min_length) {
        message = requirements_text;
        return false;
    }
    bool upper = false;
    bool special = false;
    bool digit = false;
    for (const char c : password) {
        // The classification functions take the byte as unsigned char.
        const int byte = static_cast<unsigned char>(c);
        // Classification follows the current C locale. One character of each kind anywhere is
        // enough, so the 13 characters of "abcdefghijK1!" pass.
        upper = upper || std::isupper(byte) != 0;
        special = special || std::ispunct(byte) != 0;
        digit = digit || std::isdigit(byte) != 0;
    }
    if (!(upper && special && digit)) {
        message = requirements_text;
        return false;
    }
    return true;
}

// --- Encoding -------------------------------------------------------------

std::string base64_encode(const std::string& data)
{
    using namespace boost::archive::iterators;
    using Encoder = base64_from_binary<transform_width<std::string::const_iterator, 6, 8>>;
    try {
        // transform_width fills a last partial group with zero bits but writes no padding itself.
        std::string text(Encoder(data.begin()), Encoder(data.end()));
        // Padding brings the length to a multiple of four. Four input bytes give 6 characters plus
        // (3 - 4 % 3) % 3 = 2 "=", and three bytes give none.
        text.append((3 - data.size() % 3) % 3, '=');
        return text;
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string base64_decode(const std::string& text)
{
    using namespace boost::archive::iterators;
    using Decoder = transform_width<binary_from_base64<std::string::const_iterator>, 8, 6>;

    // "=" is padding only: at most two, at the end of a whole group.
    const std::size_t body_size = text.find_last_not_of('=') == std::string::npos ? 0 : text.find_last_not_of('=') + 1;
    const std::size_t padding = text.size() - body_size;
    // "==" alone has a length of 2, not a multiple of four, so it fails here; "====" fails on the
    // count.
    if (padding > 2 || (padding > 0 && text.size() % 4 != 0)) {
        return std::string();
    }
    const std::string body = text.substr(0, body_size);
    // A body of 4n+1 characters leaves fewer than 8 bits in its last group. An "=" still inside
    // the body, as in "ab=c", stands before the end.
    if (body.size() % 4 == 1 || body.find('=') != std::string::npos) {
        return std::string();
    }
    try {
        // A character outside the alphabet makes binary_from_base64 throw, and the result is then
        // empty.
        std::string bytes(Decoder(body.begin()), Decoder(body.end()));
        // Only whole bytes: the bits left over in the last group are filler.
        bytes.resize(body.size() * 6 / 8);
        return bytes;
    } catch (const std::exception&) {
        return std::string();
    }
}

void print_digest(unsigned char* data, unsigned int bits)
{
    std::ostringstream line;
    line << std::hex << std::setfill('0');
    // `bits` is a bit count, so 256 prints 32 groups. A count not divisible by 8 drops the partial
    // byte, and every group, the last included, is followed by a space.
    for (unsigned int i = 0; i < bits / 8; ++i) {
        line << std::setw(2) << static_cast<unsigned>(data[i]) << ' ';
    }
    std::cout << line.str() << '\n' << std::flush;
}

std::string digest_as_string(const unsigned char* data, unsigned int length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(static_cast<std::size_t>(length) * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, so byte 0xab gives "ab".
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0f];
    }
    return text;
}

// --- Files and space ------------------------------------------------------

bool is_sparse_file(const std::string& path, bool& sparse, std::string& error)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // st_blocks counts 512-byte units. A 1048576-byte file with 8 blocks allocated has 4096 bytes
    // on disk and counts as sparse.
    sparse = static_cast<long long>(st.st_blocks) * 512 < static_cast<long long>(st.st_size);
    return true;
}

std::uint64_t get_file_size(const std::string& path)
{
    const UniqueFd file = open_for_query(path);
    const int fd = file.get();
    if (fd < 0) {
        std::perror(("get_file_size: open input_file: " + korvax::escaped_for_log(path) + ": ").c_str());
        return 0;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        std::perror(("get_file_size: open input_file: " + korvax::escaped_for_log(path) + ": ").c_str());
        return 0;
    }
    // stat gives no capacity for a block device. BLKGETSIZE reports 512-byte sectors instead, so
    // 2097152 sectors make 1073741824 bytes.
    if (S_ISBLK(st.st_mode)) {
        unsigned long sectors = 0;
        if (::ioctl(fd, BLKGETSIZE, &sectors) != 0) {
            std::perror(("get_file_size: open input_file: " + korvax::escaped_for_log(path) + ": ").c_str());
            return 0;
        }
        return static_cast<std::uint64_t>(sectors) * 512;
    }
    if (S_ISREG(st.st_mode)) {
        return static_cast<std::uint64_t>(st.st_size);
    }
    // A FIFO or a directory ends here. An empty regular file also gives 0, so 0 alone does not
    // signal failure.
    std::cerr << "get_file_size: wrong input file type" << korvax::escaped_for_log(path) << std::endl;
    return 0;
}

std::uint64_t get_symlink_size(const std::string& path)
{
    struct stat st {};
    // lstat describes the link itself, whose st_size is the length of its target text without a
    // terminating null: 8 for "/tmp/abc".
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return static_cast<std::uint64_t>(st.st_size);
    }
    std::cerr << "get_symlink_size: wrong input file type" << korvax::escaped_for_log(path) << " is not a link!"
              << std::endl;
    return 0;
}

bool check_free_space(const std::string& path, const unsigned long long& needed)
{
    try {
        unsigned long long available = 0;
        // This is false when statfs fails as well as when space is short; a `needed` of 0 passes
        // whenever statfs succeeds.
        return free_space_of(path, available) && available >= needed;
    } catch (const std::exception& e) {
        std::cerr << "kx_utils_common::check_free_space: " << korvax::escaped_for_log(e.what()) << std::endl;
        return false;
    }
}

bool check_free_space(const std::string& path, const std::string& file)
{
    try {
        unsigned long long available = 0;
        if (!free_space_of(path, available)) {
            return false;
        }
        const UniqueFd opened = open_for_query(file);
        if (!opened.valid()) {
            std::perror(("Can't open: " + korvax::escaped_for_log(file)).c_str());
            return false;
        }
        // Seeking to the end gives the size whatever the file type; on a FIFO lseek fails and the
        // error branch is taken.
        const off_t size = ::lseek(opened.get(), 0, SEEK_END);
        if (size < 0) {
            std::perror(("Can't lseek: " + korvax::escaped_for_log(file)).c_str());
            return false;
        }
        return available >= static_cast<unsigned long long>(size);
    } catch (const std::exception& e) {
        std::cerr << "kx_utils_common::check_free_space: " << korvax::escaped_for_log(e.what()) << std::endl;
        return false;
    }
}

std::string size_to_human(float size, unsigned int precision)
{
    static const std::vector<std::string> units{"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    std::size_t divisions = 0;
    // Bounded, so that an infinite size ends as "Unknown" too.
    while (size >= 1024.0f && divisions < units.size()) {
        // A size of 1536 with precision 1 is divided once and becomes "1.5 kB".
        size /= 1024.0f;
        ++divisions;
    }
    // Nine divisions mean the size is at least 1024^9 or infinite, and no unit is left for it.
    if (divisions >= units.size()) {
        return "Unknown";
    }
    std::ostringstream number;
    number << std::fixed << std::setprecision(static_cast<int>(precision)) << size;
    std::string text = number.str();
    // Only an all-zero fraction is removed: 2048 at precision 2 prints "2.00" and becomes "2 kB",
    // while "1.50" keeps its zero.
    boost::algorithm::replace_all(text, "." + std::string(precision, '0'), "");
    return text + " " + units[divisions];
}

// --- Terminal and user ----------------------------------------------------

void echo_off(int fd, termios* saved)
{
    // On failure `*saved` is left unfilled and echo is not changed.
    if (::tcgetattr(fd, saved) != 0) {
        return;
    }
    termios quiet = *saved;
    // Only ECHO is cleared; line mode stays on, so the read still waits for Enter.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSANOW, &quiet);
}

void echo_on(int fd, termios* saved)
{
    ::tcsetattr(fd, TCSANOW, saved);
}

void get_client_secret_input(std::string& text)
{
    termios saved{};
    // Reading the attributes here only tells whether standard input is a terminal. echo_off reads
    // them again into the same `saved`.
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        echo_off(STDIN_FILENO, &saved);
    }
    std::getline(std::cin, text);
    // The user's Enter was not echoed, so a line end is written to put the next output on a new
    // line.
    std::cout << std::endl;
    if (terminal) {
        echo_on(STDIN_FILENO, &saved);
    }
}

int getkey()
{
    termios saved{};
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        // With ICANON cleared each byte arrives without waiting for Enter, and VMIN 1 with VTIME 0
        // waits for exactly one byte with no timeout.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    // A key that sends several bytes, such as an arrow, yields only its first byte here.
    const int key = std::fgetc(stdin);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    return key;
}

std::string get_loginname()
{
    // getlogin returns null when it finds no login name, for example without a controlling
    // terminal; the effective user's name is then used.
    if (const char* login = ::getlogin()) {
        return login;
    }
    if (const passwd* user = ::getpwuid(::geteuid())) {
        if (user->pw_name != nullptr) {
            return user->pw_name;
        }
    }
    return std::string();
}

std::string get_logfile()
{
    const std::string config = korvax::paths::common_config_file();
    std::string logfile = korvax::paths::default_log_file();
    std::ifstream in(config);
    if (!in.is_open()) {
        std::cerr << "Can't open config file: " << config << std::endl;
        return logfile;
    }
    // The trailing space stops keys such as "logfiles" from matching, and a bare "logfile" line
    // does not match either.
    const std::string key = "logfile ";
    std::string line;
    while (std::getline(in, line)) {
        boost::algorithm::replace_all(line, "\t", " ");
        // trim_all strips both ends and collapses every inner run of blanks into one, the value
        // included: "logfile \t /var/x.log" becomes "logfile /var/x.log".
        boost::algorithm::trim_all(line);
        if (line.empty() || line[0] == '#' || !boost::algorithm::starts_with(line, key)) {
            continue;
        }
        // Each matching line overwrites the previous one, so the last one wins.
        logfile = line.substr(key.size());
    }
    return logfile;
}

} // namespace kx_utils_common
