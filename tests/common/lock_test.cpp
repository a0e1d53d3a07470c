#include "kx_keyed_hash.h"
#include "kx_paths.h"
#include "kx_run.h"
#include "kx_test_support.h"
#include "module_resource_lock.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kh = korvax::hash;
namespace km = korvax::module;
namespace kp = korvax::paths;
namespace ipc = boost::interprocess;

namespace {

// The built-in key. Every program of the backup system computes lock names
// with it, so it must never change.
const std::string kDefaultKey =
    "926018089937658839602387206066707237563887629917703307228331533924724476548145247278057522991";

// HMAC-SHA-256 in hexadecimal (first byte first), computed by the openssl
// program rather than by our code.
std::string openssl_hmac(const std::string& key, const std::string& text)
{
    kx_test::TempDir dir;
    kx_test::write_file(dir / "data", text);
    std::string out;
    EXPECT_EQ(kx_utils_common::run_program({"openssl", "dgst", "-sha256", "-hmac", key, dir / "data"}, out), 0) << out;
    const auto pos = out.rfind(' ');
    return out.substr(pos + 1, 64);
}

// The lock name an independent computation gives: the hexadecimal text with
// the last byte first, cut to 8 characters.
std::string expected_lock_name(const std::string& key, const std::string& text)
{
    const std::string hex = openssl_hmac(key, text);
    std::string reversed;
    for (std::size_t i = hex.size(); i >= 2; i -= 2) {
        reversed += hex.substr(i - 2, 2);
    }
    return "Korvax_MOD_mutex_" + reversed.substr(0, 8);
}

// A pipe for one-byte messages between a test and a child process.
class Channel {
public:
    Channel()
    {
        if (::pipe(fds_) != 0) {
            throw std::runtime_error("pipe");
        }
    }
    ~Channel()
    {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    void send(char c) { (void)!::write(fds_[1], &c, 1); }
    char receive()
    {
        char c = 0;
        return ::read(fds_[0], &c, 1) == 1 ? c : '\0';
    }

private:
    int fds_[2];
};

// Runs `body` in a child process; returns a pid for wait_child.
pid_t start_child(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (const std::exception&) {
            rc = 98;
        }
        ::_exit(rc);
    }
    return pid;
}

int wait_child(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// 0 when another process cannot take the lock now, 1 when it can.
int other_process_can_lock(const std::string& module, const std::string& resource)
{
    return wait_child(start_child([&] {
        km::resource_file_lock lock(module, resource);
        return lock.try_lock() ? 1 : 0;
    }));
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(KeyedHash, LockNamesMatchAnIndependentHmacAndNeverChange)
{
    kx_test::TempRoot root;
    // No key file: the built-in key.
    EXPECT_EQ(kh::lock_name_key(), kDefaultKey);
    EXPECT_EQ(km::resource_lock_file_handler::make_lock_file_name("kx_module_vmware_vm", "vm-42"),
              "Korvax_MOD_mutex_716cafad");
    for (const auto& pair : {std::pair<std::string, std::string>{"kx_module_vmware_vm", "vm-42"},
                             {"m", ""},
                             {"", ""},
                             {"module", "/path with blanks/and \"quotes\"\n"}}) {
        EXPECT_EQ(km::resource_lock_file_handler::make_lock_file_name(pair.first, pair.second),
                  expected_lock_name(kDefaultKey, pair.first + pair.second))
            << pair.first << pair.second;
    }
    // Module and resource are joined without a separator.
    EXPECT_EQ(km::resource_lock_file_handler::make_lock_file_name("ab", "c"),
              km::resource_lock_file_handler::make_lock_file_name("a", "bc"));
    // The full text writes the last byte first.
    const kh::hash_value h = kh::sha::make_hash<kh::hash_value>("kx_module_vmware_vmvm-42");
    EXPECT_EQ(kh::to_string(h), "716cafadcbc02a6bffe853403ceacb0ddfa417e85d9fe24056ebf6a5e6b8db60");
    EXPECT_EQ(km::resource_lock_file_handler::make_lock_file_path("Korvax_MOD_mutex_716cafad"),
              boost::filesystem::path(root / "var/korvax-modules/Korvax_MOD_mutex_716cafad"));
}

TEST(KeyedHash, KeyFileIsUsedWhenRootOnlyAndRefusedOtherwise)
{
    const std::string other_key(93, '7');
    const struct {
        const char* label;
        std::string content;
        unsigned mode;
        bool symlink;
        const char* error; // empty: accepted
    } cases[] = {
        {"0600", other_key, 0600, false, ""},
        {"0400 with line end", other_key + "\n", 0400, false, ""},
        {"group readable", other_key, 0640, false, "group or others"},
        {"others readable", other_key, 0604, false, "group or others"},
        {"others writable", other_key, 0602, false, "group or others"},
        {"92 digits", std::string(92, '7'), 0600, false, "93 decimal digits"},
        {"not digits", std::string(92, '7') + "x", 0600, false, "93 decimal digits"},
        {"symbolic link", other_key, 0600, true, "cannot be opened"},
    };
    for (const auto& c : cases) {
        kx_test::TempRoot root;
        if (c.symlink) {
            kx_test::write_file(root / "etc/real.key", c.content, c.mode);
            ASSERT_EQ(::symlink((root / "etc/real.key").c_str(), kp::lock_name_key_file().c_str()), 0);
        } else {
            kx_test::write_file(kp::lock_name_key_file(), c.content, c.mode);
            ::chmod(kp::lock_name_key_file().c_str(), c.mode);
        }
        if (std::string(c.error).empty()) {
            EXPECT_EQ(km::resource_lock_file_handler::make_lock_file_name("mod", "res"),
                      expected_lock_name(other_key, "modres"))
                << c.label;
            continue;
        }
        try {
            km::resource_file_lock lock("mod", "res");
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.label << ": " << e.what();
        }
        // Refused once, refused every time; no lock file was made.
        EXPECT_THROW(kh::lock_name_key(), std::runtime_error) << c.label;
        EXPECT_FALSE(exists(root / "var/korvax-modules")) << c.label;
    }
}

TEST(ResourceLock, ExcludesAnotherProcessUntilReleased)
{
    kx_test::TempRoot root;
    const std::string dir = root / "var/korvax-modules";
    ASSERT_FALSE(exists(dir));
    {
        km::resource_file_lock lock("kx_module_vmware_vm", "vm-1");
        // The first lock creates the directory and an empty file.
        const std::string path = lock.resource_lock_file_path().string();
        EXPECT_EQ(path, dir + "/" + km::resource_lock_file_handler::make_lock_file_name("kx_module_vmware_vm", "vm-1"));
        EXPECT_EQ(kx_test::read_file(path), "");
        ASSERT_TRUE(lock.try_lock());
        km::resource_file_scoped_lock held(lock, ipc::accept_ownership);
        EXPECT_TRUE(held.owns());

        EXPECT_EQ(other_process_can_lock("kx_module_vmware_vm", "vm-1"), 0);
        EXPECT_EQ(other_process_can_lock("kx_module_vmware_vm", "vm-2"), 1);
        // The other process's lock object, destroyed while we hold the lock,
        // left the file in place.
        EXPECT_TRUE(exists(path));
    }
    // Released and removed: another process gets it.
    EXPECT_EQ(other_process_can_lock("kx_module_vmware_vm", "vm-1"), 1);
    EXPECT_TRUE(exists(dir));
}

TEST(ResourceLock, ScopedLockForms)
{
    kx_test::TempRoot root;
    km::resource_file_lock lock("mod", "res");
    {
        km::resource_file_scoped_lock deferred(lock, ipc::defer_lock);
        EXPECT_FALSE(deferred.owns());
        EXPECT_EQ(other_process_can_lock("mod", "res"), 1);
    }
    {
        km::resource_file_scoped_lock tried(lock, ipc::try_to_lock);
        EXPECT_TRUE(tried.owns());
        km::resource_file_scoped_lock moved(std::move(tried));
        EXPECT_FALSE(tried.owns());
        EXPECT_TRUE(moved.owns());
        EXPECT_EQ(other_process_can_lock("mod", "res"), 0);
    }
    EXPECT_EQ(other_process_can_lock("mod", "res"), 1);
    {
        km::resource_file_scoped_lock waited(lock);
        EXPECT_TRUE(waited.owns());
        EXPECT_EQ(other_process_can_lock("mod", "res"), 0);
    }
    EXPECT_EQ(other_process_can_lock("mod", "res"), 1);
    // A process that holds the lock makes try_to_lock fail without waiting.
    Channel to_child;
    Channel from_child;
    const pid_t holder = start_child([&] {
        km::resource_file_lock other("mod", "res");
        km::resource_file_scoped_lock held(other);
        from_child.send('L');
        to_child.receive();
        return 0;
    });
    ASSERT_EQ(from_child.receive(), 'L');
    {
        km::resource_file_scoped_lock tried(lock, ipc::try_to_lock);
        EXPECT_FALSE(tried.owns());
    }
    to_child.send('x');
    EXPECT_EQ(wait_child(holder), 0);
}

// A process opens the lock file, the holder removes it and releases the lock,
// and the first process then takes the lock: it must notice that it locked
// a removed file and lock the file that the path names now, or a third
// process creating a new file would hold the same resource at the same time.
TEST(ResourceLock, RemovalRaceNeverGivesTwoHolders)
{
    for (const bool waiting : {false, true}) {
        kx_test::TempRoot root;
        auto first = std::make_unique<km::resource_file_lock>("mod", "res");
        ASSERT_TRUE(first->try_lock());

        Channel to_child;
        Channel from_child;
        const pid_t second = start_child([&] {
            km::resource_file_lock lock("mod", "res"); // opens the current file
            from_child.send('O');
            to_child.receive(); // the first holder has removed it and let go
            int held = 0;
            km::resource_file_scoped_lock scoped;
            if (waiting) {
                km::resource_file_scoped_lock w(lock);
                scoped.swap(w);
                held = scoped.owns() ? 1 : 0;
            } else {
                held = lock.try_lock() ? 1 : 0;
            }
            from_child.send(held != 0 ? 'H' : 'N');
            to_child.receive();
            return held;
        });
        ASSERT_EQ(from_child.receive(), 'O');
        const std::string path = first->resource_lock_file_path().string();
        first.reset(); // removes the file while holding the lock, then unlocks
        EXPECT_FALSE(exists(path));
        to_child.send('g');
        ASSERT_EQ(from_child.receive(), 'H') << "waiting=" << waiting;
        // The second process holds the file that the path names now.
        EXPECT_TRUE(exists(path));
        EXPECT_EQ(other_process_can_lock("mod", "res"), 0) << "waiting=" << waiting;
        to_child.send('x');
        EXPECT_EQ(wait_child(second), 1);
    }
}

TEST(ResourceLock, LockFileIsNeverTruncatedNorFollowed)
{
    kx_test::TempRoot root;
    const std::string name = km::resource_lock_file_handler::make_lock_file_name("mod", "res");
    const std::string dir = root / "var/korvax-modules";
    boost::filesystem::create_directories(dir);

    // Content another program put there stays.
    kx_test::write_file(dir + "/" + name, "held by pid 42\n");
    {
        km::resource_file_lock lock("mod", "res");
        ASSERT_TRUE(lock.try_lock());
        EXPECT_EQ(kx_test::read_file(dir + "/" + name), "held by pid 42\n");
        lock.unlock();
    }
    // A symbolic link in place of the lock file is refused, and its target
    // is neither created nor changed.
    ::unlink((dir + "/" + name).c_str());
    kx_test::write_file(root / "etc/precious", "data");
    for (const std::string& target : {root / "etc/precious", root / "etc/absent"}) {
        ::unlink((dir + "/" + name).c_str());
        ASSERT_EQ(::symlink(target.c_str(), (dir + "/" + name).c_str()), 0);
        try {
            km::resource_file_lock lock("mod", "res");
            ADD_FAILURE() << "a symbolic link was accepted: " << target;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unable to create lock file");
        }
    }
    EXPECT_EQ(kx_test::read_file(root / "etc/precious"), "data");
    EXPECT_FALSE(exists(root / "etc/absent"));
}

TEST(ResourceLock, ModesDoNotDependOnTheFileCreationMask)
{
    // Every program of the backup system finds the lock directory and reads
    // the lock files, whatever the mask of the process that made them.
    const auto mode_of = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    for (const mode_t mask : {mode_t{0077}, mode_t{0}, mode_t{0777}, mode_t{0022}}) {
        kx_test::TempRoot root;
        // The missing parent is made the same way.
        boost::filesystem::remove_all(root / "var");
        std::unique_ptr<km::resource_file_lock> lock;
        {
            const kx_test::FileCreationMask masked(mask);
            lock = std::make_unique<km::resource_file_lock>("mod", "res");
        }
        EXPECT_EQ(mode_of(root / "var"), 0755u) << "mask " << mask;
        EXPECT_EQ(mode_of(root / "var/korvax-modules"), 0755u) << "mask " << mask;
        EXPECT_EQ(mode_of(lock->resource_lock_file_path().string()), 0644u) << "mask " << mask;
        EXPECT_TRUE(lock->try_lock());
    }
}

TEST(ResourceLock, DefaultAndMovedFromObjectsTouchNoFile)
{
    kx_test::TempRoot root;
    {
        km::resource_file_lock empty;
    }
    EXPECT_FALSE(exists(root / "var/korvax-modules"));

    km::resource_file_lock target;
    {
        km::resource_file_lock lock("mod", "res");
        target = std::move(lock);
        EXPECT_EQ(lock.module_name(), "");
    }
    // The moved-from object's destruction left the file to its new owner.
    EXPECT_TRUE(exists(target.resource_lock_file_path().string()));
    EXPECT_EQ(target.module_name(), "mod");
    EXPECT_EQ(target.resource_name(), "res");
    EXPECT_TRUE(target.try_lock());
    target.unlock();
}

TEST(ResourceLock, LosingTheRaceToCreateTheDirectoryIsNoFailure)
{
    // Several processes create the missing directory at the same moment.
    for (int round = 0; round < 5; ++round) {
        kx_test::TempRoot root;
        std::vector<pid_t> children;
        for (int i = 0; i < 6; ++i) {
            children.push_back(start_child([i] {
                km::resource_file_lock lock("mod", "res" + std::to_string(i));
                return 0;
            }));
        }
        for (pid_t pid : children) {
            EXPECT_EQ(wait_child(pid), 0) << "round " << round;
        }
    }
}
