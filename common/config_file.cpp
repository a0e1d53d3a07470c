#include "config_file.h"

#include "kx_quoting.h"
#include "kx_unique_fd.h"

#include <boost/algorithm/string/trim.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace kx_config {

namespace {

std::string cant_open_message(const std::string& path)
{
    return "Can't open file " + korvax_common::single_quoted(path);
}

// The file that a save replaces: a symbolic link is followed, so the link
// stays and the file it names gets the new contents.
std::string replacement_target(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) != nullptr) {
            return resolved;
        }
    }
    return path;
}

// Creates a new file beside `target` that no one else has opened.
kx_utils_common::UniqueFd create_temporary(const std::string& target, mode_t mode, std::string& temp_path)
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_path = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(random());
        kx_utils_common::UniqueFd fd(
            ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (fd.valid() || errno != EEXIST) {
            return fd;
        }
    }
    return kx_utils_common::UniqueFd();
}

bool write_all(int fd, const std::string& content)
{
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes `content` to a temporary file and renames it over the target, so
// the target holds either its old or its whole new contents. An existing
// target keeps its mode (and owner, where the process may set it).
bool replace_file(const std::string& path, const std::string& content)
{
    const std::string target = replacement_target(path);
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    // Only a regular file that this process may write is replaced, as
    // writing it in place would allow.
    if (exists && (!S_ISREG(old.st_mode) || ::access(target.c_str(), W_OK) != 0)) {
        return false;
    }
    // The temporary file is never more open than the file it replaces.
    const mode_t create_mode = exists ? (old.st_mode & 0777) : 0666;
    std::string temp_path;
    kx_utils_common::UniqueFd file = create_temporary(target, create_mode, temp_path);
    if (!file.valid()) {
        return false;
    }
    const int fd = file.get();
    bool ok = write_all(fd, content) && ::fsync(fd) == 0;
    if (ok && exists) {
        struct stat now {};
        if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
            // Only a privileged process may give the file away; the mode is
            // what matters and is set below in any case.
            if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
                // keep the owner of the writing process
            }
        }
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    }
    ok = file.close() && ok;
    if (ok) {
        ok = ::rename(temp_path.c_str(), target.c_str()) == 0;
    }
    if (!ok) {
        ::unlink(temp_path.c_str());
    }
    return ok;
}

} // namespace

Comment::Comment(const std::string& text) : ConfigEntity(ConfigEntityType::Comment), text_(text) {}

std::string Comment::get() const
{
    return "#" + text_;
}

std::string Comment::getPure() const
{
    return text_;
}

Variable::Variable(const std::string* name, const std::string& value)
    : ConfigEntity(ConfigEntityType::Variable), name_(name), value_(value)
{}

std::string Variable::get() const
{
    return getName() + " " + value_;
}

std::string Variable::getName() const
{
    return name_ != nullptr ? *name_ : std::string();
}

std::string Variable::getValue() const
{
    return value_;
}

ConfigFile::ConfigFile(const std::string& path)
{
    load(path);
}

ConfigFile::ConfigFile(const ConfigFile& other)
{
    copy_entries_from(other);
}

ConfigFile& ConfigFile::operator=(const ConfigFile& other)
{
    if (this == &other) {
        return *this;
    }
    clear();
    copy_entries_from(other);
    return *this;
}

void ConfigFile::copy_entries_from(const ConfigFile& other)
{
    // New entries, indexed by this object: nothing of `other` is shared.
    for (const auto& entry : other.entries_) {
        switch (entry->getType()) {
        case ConfigEntityType::Comment:
            addComment(static_cast<const Comment&>(*entry).getPure());
            break;
        case ConfigEntityType::Variable: {
            const auto& variable = static_cast<const Variable&>(*entry);
            addVariable(variable.getName(), variable.getValue());
            break;
        }
        default:
            throw WrongConfigException("Unsupported format data " + korvax_common::single_quoted(entry->get()));
        }
    }
}

void ConfigFile::load(const std::string& path)
{
    path_ = path;
    std::string error;
    if (!loadConfig(error)) {
        throw WrongConfigException(error);
    }
}

bool ConfigFile::loadConfig(std::string& error)
{
    std::ifstream in(path_);
    if (!in.is_open()) {
        error = cant_open_message(path_);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        boost::algorithm::trim(line);
        if (line.empty()) {
            continue;
        }
        if (line[0] == '#') {
            addComment(line.substr(1));
            continue;
        }
        const auto blank = line.find_first_of(" \t");
        if (blank == std::string::npos) {
            addVariable(line, "");
            continue;
        }
        const auto value_start = line.find_first_not_of(" \t", blank);
        addVariable(line.substr(0, blank), value_start == std::string::npos ? std::string() : line.substr(value_start));
    }
    // A read error (a directory, an I/O error) is not a complete file.
    if (in.bad()) {
        error = cant_open_message(path_);
        return false;
    }
    return true;
}

bool ConfigFile::save(const std::string& path) const
{
    std::string content;
    for (const auto& entry : entries_) {
        content += entry->get();
        content += '\n';
    }
    return replace_file(path, content);
}

std::string ConfigFile::operator[](const std::string& name) const
{
    const auto found = index_.find(name);
    if (found == index_.end()) {
        throw VariableAbsentException(name);
    }
    return static_cast<const Variable&>(**found->second).getValue();
}

void ConfigFile::addVariable(const std::string& name, const std::string& value)
{
    const auto found = index_.find(name);
    if (found != index_.end()) {
        // Same position, same name string; only the value changes.
        *found->second = std::make_shared<Variable>(&found->first, value);
        return;
    }
    const auto indexed = index_.emplace(name, entries_.end()).first;
    try {
        indexed->second = entries_.insert(entries_.end(), std::make_shared<Variable>(&indexed->first, value));
    } catch (...) {
        index_.erase(indexed);
        throw;
    }
}

void ConfigFile::addComment(const std::string& text)
{
    entries_.push_back(std::make_shared<Comment>(text));
}

void ConfigFile::removeVariable(const std::string& name)
{
    const auto found = index_.find(name);
    if (found == index_.end()) {
        throw VariableAbsentException(name);
    }
    entries_.erase(found->second);
    index_.erase(found);
}

void ConfigFile::removeComment(const std::string& line)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->getType() == ConfigEntityType::Comment && (*it)->get() == line) {
            entries_.erase(it);
            return;
        }
    }
}

bool ConfigFile::commentExists(const std::string& line) const
{
    for (const auto& entry : entries_) {
        if (entry->getType() == ConfigEntityType::Comment && entry->get() == line) {
            return true;
        }
    }
    return false;
}

bool ConfigFile::variableExists(const std::string& name) const
{
    return index_.count(name) != 0;
}

void ConfigFile::clear()
{
    entries_.clear();
    index_.clear();
    path_.clear();
}

std::ostream& operator<<(std::ostream& out, const ConfigEntity& entity)
{
    return out << entity.get() << std::endl;
}

} // namespace kx_config
