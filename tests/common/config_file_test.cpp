/*
 * Tests a configuration class that reads lines of "name value" and "#comment", keeps them in file
 * order, and writes them back with save. Small helpers save a loaded object into a temporary
 * directory, list each entry's text, or list a directory's names. The tests cover byte-for-byte
 * round trips, queries and edits, loading several files into one object, error messages, copy
 * independence, and what save does to the target. Tests that need a file size limit or a different
 * user fork a child, so those process settings never reach the test runner.
 */
#include "config_file.h"
#include "kx_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>
#include <vector>

using kx_config::ConfigEntityType;
using kx_config::ConfigFile;
using kx_config::VariableAbsentException;
using kx_config::WrongConfigException;

namespace {

// The file as the client would write it back.
std::string saved_text(const ConfigFile& config, const kx_test::TempDir& dir)
{
    // The saved file sits beside the input in the same TempDir, so each case's files stay apart. A
    // failed save shows up as a test failure, and the file is still read.
    const std::string out = dir / "saved.conf";
    EXPECT_TRUE(config.save(out));
    return kx_test::read_file(out);
}

std::vector<std::string> lines_of(const ConfigFile& config)
{
    std::vector<std::string> lines;
    // Each entry's get() gives its line without the line end, such as "level Debug". Streaming an
    // entry adds the "\n", as the check at 123 shows.
    for (const auto& entry : config) {
        lines.push_back(entry->get());
    }
    return lines;
}

std::vector<std::string> directory_names(const std::string& path)
{
    std::vector<std::string> names;
    // directory_iterator gives no set order, so callers only compare against lists of a single
    // name.
    for (const auto& e : std::filesystem::directory_iterator(path)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

} // namespace

// Read and written back byte for byte: each case is a file and the text that
// saving it gives.
TEST(ConfigFile, RoundTripGolden)
{
    struct Case {
        const char* name;
        std::string input;
        std::string saved;
    };
    // Worked case: "a 1\n#x\na 2\n" saves as "a 2\n#x\n". The second "a" replaces the value in the
    // first "a"'s slot and is not written again.
    const std::vector<Case> cases{
        {"duplicate keeps first position, last value", "a 1\n#x\na 2\n", "a 2\n#x\n"},
        {"name alone has empty value", "alone\n", "alone \n"},
        {"tabs between name and value become one blank; inner blanks kept", "name\t\tv  w\n", "name v  w\n"},
        {"comment keeps the blank after #", "  # word\n", "# word\n"},
        {"CRLF line ends and leading white space", "a 1\r\n\t b   two words \r\n#c\r\n", "a 1\nb two words\n#c\n"},
        {"empty and blank lines are dropped", "\n   \n\t\nk v\n\n", "k v\n"},
        {"no quoting, # inside a value", "path \"/x y\" # not a comment\n", "path \"/x y\" # not a comment\n"},
        {"last line without line end", "#top\nlast value", "#top\nlast value\n"},
        {"empty comment", "#\n", "#\n"},
        {"trailing tab after a name gives an empty value", "key\t\n", "key \n"},
    };
    for (const auto& c : cases) {
        // Labels any failure in this pass with the case's name.
        SCOPED_TRACE(c.name);
        // A fresh directory per case keeps in.conf and saved.conf from one case out of the next.
        kx_test::TempDir dir;
        kx_test::write_file(dir / "in.conf", c.input);
        const ConfigFile config(dir / "in.conf");
        EXPECT_EQ(saved_text(config, dir), c.saved);
    }
}

TEST(ConfigFile, QueriesAndEdits)
{
    kx_test::TempDir dir;
    kx_test::write_file(dir / "in.conf", "# head\nlevel Info\nempty\nsize 10\n");
    ConfigFile config(dir / "in.conf");

    EXPECT_EQ(config["level"], "Info");
    EXPECT_EQ(config["empty"], "");
    EXPECT_TRUE(config.variableExists("size"));
    EXPECT_FALSE(config.variableExists("Size"));
    EXPECT_TRUE(config.commentExists("# head"));
    EXPECT_FALSE(config.commentExists(" head"));

    // A try/catch is used instead of EXPECT_THROW so the message can be checked. It is the missing
    // name itself.
    try {
        (void)config["missing"];
        ADD_FAILURE() << "no exception";
    } catch (const VariableAbsentException& e) {
        EXPECT_STREQ(e.what(), "missing");
    }
    EXPECT_THROW(config.removeVariable("missing"), VariableAbsentException);

    config.addVariable("level", "Debug");   // in place
    config.addVariable("new", "value two"); // appended
    config.addComment(" tail");
    // Comments match on their whole stored text, including "#". addComment(" tail") is stored as
    // "# tail".
    config.removeComment(" head"); // without "#": nothing removed
    EXPECT_TRUE(config.commentExists("# head"));
    config.removeComment("# head");
    config.removeVariable("empty");
    EXPECT_FALSE(config.variableExists("empty"));
    // "level" keeps its slot, and the head comment and "empty" are gone. "new" and "# tail" follow
    // in the order they were added.
    EXPECT_EQ(lines_of(config), (std::vector<std::string>{"level Debug", "size 10", "new value two", "# tail"}));

    config.addVariable("empty", "back"); // a removed name can come back, at the end
    EXPECT_EQ(config["empty"], "back");
    EXPECT_EQ(lines_of(config).back(), "empty back");

    // Iterators yield handles to entries, so two dereferences reach the entity. The static_cast is
    // checked by the getType expectation just before it.
    const auto& first = **config.begin();
    EXPECT_EQ(first.getType(), ConfigEntityType::Variable);
    const auto& variable = static_cast<const kx_config::Variable&>(first);
    EXPECT_EQ(variable.getName(), "level");
    EXPECT_EQ(variable.getValue(), "Debug");
    std::ostringstream line;
    line << first;
    EXPECT_EQ(line.str(), "level Debug\n");

    // clear empties both the entries and the name lookup, so variableExists also turns false.
    config.clear();
    EXPECT_EQ(config.begin(), config.end());
    EXPECT_FALSE(config.variableExists("level"));
}

TEST(ConfigFile, LoadAddsToEntriesAndOverridesEqualNames)
{
    kx_test::TempDir dir;
    kx_test::write_file(dir / "one.conf", "a 1\n#one\nb 2\n");
    kx_test::write_file(dir / "two.conf", "b 20\nc 30\n");
    ConfigFile config(dir / "one.conf");
    // load appends to what is already there. "b" keeps its slot from one.conf and takes its value
    // from two.conf.
    config.load(dir / "two.conf");
    EXPECT_EQ(lines_of(config), (std::vector<std::string>{"a 1", "#one", "b 20", "c 30"}));
}

TEST(ConfigFile, UnreadableFilesAreReported)
{
    kx_test::TempDir dir;
    // The apostrophe in the name shows up backslash-escaped in the message checked at 148.
    const std::string missing = dir / "it's missing";
    try {
        ConfigFile config(missing);
        ADD_FAILURE() << "no exception";
    } catch (const WrongConfigException& e) {
        EXPECT_EQ(std::string(e.what()), "Can't open file '" + dir.path() + "/it\\'s missing'");
    }

    ConfigFile config;
    EXPECT_THROW(config.load(missing), WrongConfigException);

    // A directory opens but cannot be read: not an (empty) configuration.
    ConfigFile from_dir;
    // Opening a directory succeeds, but reading it fails, and this must throw.
    EXPECT_THROW(from_dir.load(dir.path()), WrongConfigException);
}

TEST(ConfigFile, LoadConfigReturnsFalseWithTheMessage)
{
    kx_test::TempDir dir;
    kx_test::write_file(dir / "a.conf", "k v\n");
    ConfigFile config(dir / "a.conf");
    std::string error;
    EXPECT_TRUE(config.loadConfig(error));
    EXPECT_EQ(error, "");

    // After clear, loadConfig tries the empty path and reports it inside the quotes.
    config.clear(); // the path is emptied too
    EXPECT_FALSE(config.loadConfig(error));
    EXPECT_EQ(error, "Can't open file ''");
}

// A copy has entries and index of its own: changing or destroying the
// source leaves the copy whole.
TEST(ConfigFile, CopiesAreIndependentOfTheirSource)
{
    kx_test::TempDir dir;
    kx_test::write_file(dir / "a.conf", "#c\nx 1\ny 2\n");
    auto source = std::make_unique<ConfigFile>(dir / "a.conf");
    ConfigFile copy(*source);
    ConfigFile assigned;
    assigned.addVariable("old", "gone");
    // Assignment drops the earlier "old" entry, since the check at 190 expects only the source's
    // lines.
    assigned = *source;

    source->addVariable("x", "changed");
    source->removeVariable("y");
    // Destroying the source proves the copies hold no references into its entries.
    source.reset();

    // Both the copy-constructed and the assigned object must behave the same.
    for (ConfigFile* c : {&copy, &assigned}) {
        EXPECT_EQ(lines_of(*c), (std::vector<std::string>{"#c", "x 1", "y 2"}));
        c->addVariable("y", "3");
        EXPECT_EQ((*c)["y"], "3");
        c->removeVariable("x");
        EXPECT_EQ(lines_of(*c), (std::vector<std::string>{"#c", "y 3"}));
    }

    // The copy has no path: loading without one fails.
    std::string error;
    EXPECT_FALSE(copy.loadConfig(error));

    assigned = assigned; // self-assignment keeps the contents
    EXPECT_EQ(lines_of(assigned), (std::vector<std::string>{"#c", "y 3"}));
}

TEST(ConfigFile, SaveReplacesTheFileAndKeepsItsMode)
{
    kx_test::TempDir dir;
    const std::string target = dir / "target.conf";
    // The target starts with mode 0640. Masking st_mode with 07777 compares only the permission
    // and special bits.
    kx_test::write_file(target, "old contents that are longer than the new ones\n", 0640);
    ConfigFile config;
    config.addComment(" new");
    config.addVariable("k", "v");
    ASSERT_TRUE(config.save(target));
    EXPECT_EQ(kx_test::read_file(target), "# new\nk v\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"target.conf"}); // no temporary left

    // Saving elsewhere creates a new file and leaves the loaded path as it is.
    kx_test::write_file(dir / "src.conf", "a b\n");
    ConfigFile loaded(dir / "src.conf");
    ASSERT_TRUE(loaded.save(dir / "copy.conf"));
    EXPECT_EQ(kx_test::read_file(dir / "copy.conf"), "a b\n");
    kx_test::write_file(dir / "src.conf", "a c\n");
    std::string error;
    // loadConfig re-reads src.conf, the path loaded from. Saving to copy.conf did not change that
    // path.
    ASSERT_TRUE(loaded.loadConfig(error));
    EXPECT_EQ(loaded["a"], "c");
}

TEST(ConfigFile, SaveThroughASymbolicLinkKeepsTheLink)
{
    kx_test::TempDir dir;
    kx_test::write_file(dir / "real.conf", "a 1\n", 0600);
    // The relative link target resolves against the link's own directory.
    std::filesystem::create_symlink("real.conf", dir / "link.conf");
    ConfigFile config;
    config.addVariable("a", "2");
    ASSERT_TRUE(config.save(dir / "link.conf"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.conf"));
    // After the save the link is still a link, and the new text lands in the file it points to.
    EXPECT_EQ(kx_test::read_file(dir / "real.conf"), "a 2\n");
}

TEST(ConfigFile, FailedSaveLeavesTheOldFileAndNoTemporary)
{
    kx_test::TempDir dir;
    ConfigFile config;
    // A 64 KiB value far exceeds the 4096-byte file size limit set in the child, so the write must
    // fail partway.
    config.addVariable("k", std::string(64 * 1024, 'v'));

    EXPECT_FALSE(config.save(dir / "no-such-dir/x.conf"));
    EXPECT_FALSE(config.save(dir.path())); // a directory is not replaced

    // A write that fails half way (the file size limit) must not reach the
    // target: the child reports whether save failed and the old file stayed.
    const std::string target = dir / "keep.conf";
    kx_test::write_file(target, "keep me\n");
    // Forking confines the signal and limit changes to the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(config.save(target) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "save reported success";
    EXPECT_EQ(kx_test::read_file(target), "keep me\n");
    // Only keep.conf remains, so the failed attempt removed whatever it created.
    EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"keep.conf"});
}

// A file that the writing user may not write stays as it is, even in a
// directory where that user may create files.
TEST(ConfigFile, SaveRefusesAReadOnlyTarget)
{
    kx_test::TempDir dir;
    // The directory is made writable by all, so the lower-privileged child can create files in it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string target = dir / "read-only.conf";
    kx_test::write_file(target, "k old\n", 0444);
    ConfigFile config;
    config.addVariable("k", "new");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As root, save could overwrite a read-only file, so the child first switches to group and
        // user 65534. Exit code 2 marks a failed switch, and the parent reports it as a failure.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        ::_exit(config.save(target) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "save reported success";
    EXPECT_EQ(kx_test::read_file(target), "k old\n");
    EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"read-only.conf"});
}
