// The stand-in disk library's state: the one Library record, the settings in
// force for the library directory, the fault switches applied to each call,
// the log and warning callbacks, and the rule of one call at a time on a
// disk handle.
#include "standin_internal.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <thread>

namespace kx_vddk_standin {

// ---------------------------------------------------------------- state

Library& lib()
{
    static Library* l = new Library; // never destroyed: callbacks may run late
    return *l;
}

// Moving to another directory starts afresh: call counters, access
// announcements and ids.
const Config& config_locked(Library& l)
{
    // An empty libdir means the default directory.
    const std::string dir = l.libdir.empty() ? default_libdir() : l.libdir;
    // The settings are reloaded when a reload is forced or the directory has changed. The very
    // first load, with conf_dir still empty, resets nothing.
    if (!l.conf_read || dir != l.conf_dir) {
        l.conf = load_config(dir);
        l.conf_read = true;
        if (!l.conf_dir.empty() && dir != l.conf_dir) {
            l.calls.clear();
            l.prepare_failures = 0;
            l.prepared.clear();
            l.next_id = 1;
        }
        l.conf_dir = dir;
    }
    return l.conf;
}

bool initialised()
{
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    return l.initialised;
}

uint64_t handle_id(VixDiskLibHandle h)
{
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    // A null or unregistered handle gives 0, which journal lines then show.
    return (h != nullptr && l.handles.count(h) != 0) ? h->id : 0;
}

uint64_t connection_id(VixDiskLibConnection c)
{
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    return (c != nullptr && l.connections.count(c) != 0) ? c->id : 0;
}

// ---------------------------------------------------------------- callbacks

namespace {

// The format attribute lets the compiler check the arguments against fmt.
void call_back(VixDiskLibGenericLogFunc* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void call_back(VixDiskLibGenericLogFunc* f, const char* fmt, ...)
{
    if (f == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    f(fmt, ap);
    va_end(ap);
}

// The text, with a newline, to one of the callbacks given to InitEx.
void call_back_text(VixDiskLibGenericLogFunc* Library::*which, const std::string& text)
{
    // The pointer is read under the lock but called outside it, so a callback that calls back into
    // the library does not deadlock.
    VixDiskLibGenericLogFunc* f = nullptr;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        f = l.*which;
    }
    call_back(f, "%s\n", text.c_str());
}

} // namespace

void warn(const std::string& text)
{
    call_back_text(&Library::warn, text);
}

void info(const std::string& text)
{
    call_back_text(&Library::log, text);
}

// ---------------------------------------------------------------- fault switches

VixError count_call(const char* function)
{
    VixDiskLibGenericLogFunc* panic = nullptr;
    bool do_panic = false;
    VixError injected = VIX_OK;
    uint64_t delay_ms = 0;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        const Config& c = config_locked(l);
        // Counters start at 1 per function name: a fail entry for call 3 fires on exactly the
        // third call since the last reset.
        const uint64_t n = ++l.calls[function];
        const auto delay = c.delays.find(function);
        delay_ms = delay != c.delays.end() ? delay->second : 0;
        // All entries are scanned; several panic entries for the same call are the same as one,
        // and for fails the last matching entry's code wins.
        for (const auto& p : c.panics) {
            if (p.function == function && p.call == n) {
                do_panic = true;
                panic = l.panic;
            }
        }
        for (const auto& f : c.fails) {
            if (f.function == function && f.call == n) {
                injected = f.code;
            }
        }
    }
    // The delay runs after the lock is released, so other threads are not held up by it.
    if (delay_ms != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    if (do_panic) {
        // The abort follows even when InitEx was given no panic callback.
        call_back(panic, "stand-in panic in %s\n", function);
        std::abort(); // a panic callback must not return
    }
    if (injected != VIX_OK) {
        warn(std::string("injected failure of ") + function + ": " + std::to_string(injected));
    }
    return injected;
}

void io_delay()
{
    uint64_t ms = 0;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // config_locked may reload the settings here as well, with the same counter reset on a
        // change of directory.
        ms = config_locked(l).io_delay_ms;
    }
    if (ms != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

// ---------------------------------------------------------------- disk handles

HandleUse::HandleUse(VixDiskLibHandle h)
{
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    if (h == nullptr || l.handles.count(h) == 0) {
        code_ = VIX_E_INVALID_ARG;
        reason_ = "unknown disk handle";
        return;
    }
    if (h->connection == nullptr) {
        code_ = VIX_E_INVALID_ARG;
        reason_ = "the disk's connection was closed";
        return;
    }
    // fetch_add returns the previous count, so a nonzero value means another call holds the
    // handle; the increment is undone before refusing.
    if (h->busy.fetch_add(1) != 0) {
        h->busy.fetch_sub(1);
        code_ = VIX_E_OBJECT_IS_BUSY;
        reason_ = "concurrent call on one disk handle";
        return;
    }
    h_ = h;
}

VixError start_handle_call(Entry& e, const char* function, VixDiskLibHandle h, std::optional<HandleUse>& use)
{
    // Injection comes before the handle check, so an injected code is returned even for an unknown
    // handle, and use is left empty then.
    if (const VixError inj = count_call(function)) {
        return e.done(inj, "injected");
    }
    use.emplace(h);
    if (use->code() != VIX_OK) {
        return e.done(use->code(), use->reason());
    }
    return VIX_OK;
}

} // namespace kx_vddk_standin
