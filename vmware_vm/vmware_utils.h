// Small helpers of the module: the stored login and the sizes of the disk
// transfer.
#pragma once

#include <cstdint>
#include <string>

// Splits a decoded login "user:password" at its first ":" into the user name
// and the password, so a password may itself contain ":". A text without ":"
// is the user name alone, with an empty password.
void get_login_password(const std::string& login, std::string& username, std::string& password);

// n is a power of two (0 is not).
bool is_pow_of_2(const std::uint64_t& n);
