// Line-based configuration files.
//
// A file is a sequence of comment lines, which begin with "#", and variable
// lines: a name, blanks or tabs, and a value to the end of the line.
// ConfigFile keeps the lines in file order, so a file can be read, changed
// and written back with its comments and order kept.
#pragma once

#include <exception>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace kx_config {

enum class ConfigEntityType : int {
    Comment = 0,
    Variable = 1,
};

// One line of a configuration file.
class ConfigEntity {
public:
    explicit ConfigEntity(ConfigEntityType type) : type_(type) {}
    virtual ~ConfigEntity() = default;

    // The entry as one line of the file, without its line break.
    virtual std::string get() const = 0;

    ConfigEntityType getType() const { return type_; }

protected:
    ConfigEntity(const ConfigEntity&) = default;
    ConfigEntity& operator=(const ConfigEntity&) = default;

private:
    ConfigEntityType type_;
};

// A comment line; the text is held without its leading "#".
class Comment : public ConfigEntity {
public:
    explicit Comment(const std::string& text);

    std::string get() const override; // "#" + text
    std::string getPure() const;      // text

private:
    std::string text_;
};

// A variable line. The name is owned by the index of the file that holds
// the variable; the entry only points to it.
class Variable : public ConfigEntity {
public:
    Variable(const std::string* name, const std::string& value);

    std::string get() const override; // name + " " + value
    std::string getName() const;
    std::string getValue() const;

private:
    const std::string* name_;
    std::string value_;
};

// A file cannot be opened or read, or an entry cannot be copied.
class WrongConfigException : public std::exception {
public:
    explicit WrongConfigException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A variable was asked for that the file does not hold; the message is the
// variable's name.
class VariableAbsentException : public std::exception {
public:
    explicit VariableAbsentException(std::string name) : message_(std::move(name)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class ConfigFile {
public:
    using Entries = std::list<std::shared_ptr<ConfigEntity>>;
    using const_iterator = Entries::const_iterator;

    ConfigFile() = default;
    // Reads the file; throws WrongConfigException when it cannot be read.
    explicit ConfigFile(const std::string& path);
    // Copies every entry into new entries; the path stays empty.
    ConfigFile(const ConfigFile& other);
    // Clears this object (path included), then copies as above.
    ConfigFile& operator=(const ConfigFile& other);
    virtual ~ConfigFile() = default;

    // Stores the path and reads the file, adding to the entries held.
    // Throws WrongConfigException when it cannot be read.
    void load(const std::string& path);
    // Reads the file of the stored path. On failure sets `error` and
    // returns false.
    bool loadConfig(std::string& error);
    // Writes every entry as one line to `path`, through a temporary file in
    // the same directory that replaces the file only once it is complete.
    // An existing file keeps its mode. Returns false when the file cannot
    // be written; the stored path is not changed.
    bool save(const std::string& path) const;

    // The value of a variable; throws VariableAbsentException when absent.
    std::string operator[](const std::string& name) const;

    // Replaces the value of a known variable in place, or appends a new one.
    void addVariable(const std::string& name, const std::string& value);
    // Appends a comment; `text` is given without the "#".
    void addComment(const std::string& text);
    // Throws VariableAbsentException when absent.
    void removeVariable(const std::string& name);
    // `line` is the whole comment line, "#" included.
    void removeComment(const std::string& line);
    bool commentExists(const std::string& line) const;
    bool variableExists(const std::string& name) const;

    void clear();

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

private:
    void copy_entries_from(const ConfigFile& other);

    std::string path_;
    Entries entries_;
    std::map<std::string, Entries::iterator> index_;
};

// Writes the entry's line and std::endl.
std::ostream& operator<<(std::ostream& out, const ConfigEntity& entity);

} // namespace kx_config
