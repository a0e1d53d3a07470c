#include "vmware_utils.h"

void get_login_password(const std::string& login, std::string& username, std::string& password) {
    const auto colon = login.find(':');
    if (colon == std::string::npos) {
        username = login;
        password.clear();
        return;
    }
    username = login.substr(0, colon);
    password = login.substr(colon + 1);
}

bool is_pow_of_2(const std::uint64_t& n) {
    return n != 0 && (n & (n - 1)) == 0;
}
