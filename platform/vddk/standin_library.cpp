// The stand-in disk library's life cycle and error texts: InitEx (which
// fails on a missing or malformed settings file), Exit, GetErrorText and
// FreeErrorText.
#include "standin_internal.h"

#include <cstdlib>
#include <cstring>
#include <map>

using namespace kx_vddk_standin;

namespace {

// Maps each error code this library can report to a fixed English text; a code missing from the
// map gets the "Unknown error N" text built in VixDiskLib_GetErrorText instead.
const std::map<VixError, const char*>& error_texts()
{
    static const std::map<VixError, const char*> texts = {
        {VIX_OK, "The operation was successful"},
        {VIX_E_FAIL, "Unknown error"},
        {VIX_E_OUT_OF_MEMORY, "Memory allocation failed: out of memory"},
        {VIX_E_INVALID_ARG, "One of the parameters was invalid"},
        {VIX_E_FILE_NOT_FOUND, "A file was not found"},
        {VIX_E_OBJECT_IS_BUSY, "This function cannot be performed because the handle is executing another function"},
        {VIX_E_NOT_SUPPORTED, "The operation is not supported"},
        {VIX_E_FILE_ERROR, "A file access error occurred on the host or guest operating system"},
        {VIX_E_FILE_READ_ONLY, "The file is write-protected"},
        {VIX_E_FILE_ACCESS_ERROR, "You do not have access rights to this file"},
        {VIX_E_DISK_INVAL, "One of the parameters supplied is invalid"},
        {VIX_E_DISK_NOINIT, "The disk library has not been initialized"},
        {VIX_E_DISK_OUTOFRANGE, "The requested sectors are out of range"},
        {VIX_E_CANNOT_CONNECT_TO_HOST, "Cannot connect to host"},
        {KX_VIX_ACCESS_ALREADY_GRANTED, "Access to the virtual machine has already been granted"},
    };
    return texts;
}

} // namespace

// ---------------------------------------------------------------- life cycle

KX_EXPORT VixError VixDiskLib_InitEx(uint32 majorVersion, uint32 minorVersion, VixDiskLibGenericLogFunc* log,
                                     VixDiskLibGenericLogFunc* warnf, VixDiskLibGenericLogFunc* panic,
                                     const char* libDir, const char* configFile)
{
    Library& l = lib();
    bool loaded = false;
    std::string conf_path, problem;
    {
        std::lock_guard<std::mutex> g(l.mu);
        // A given directory replaces the stored one, and clearing conf_read makes config_locked
        // reload the settings even when the directory is unchanged.
        if (libDir != nullptr && *libDir != '\0') {
            l.libdir = libDir;
            l.conf_read = false; // read it again: the switches may have changed
        }
        // Results are copied out while the lock is held, so the checks below run unlocked.
        const Config& c = config_locked(l);
        loaded = c.loaded;
        conf_path = c.path;
        if (!c.problems.empty()) {
            // Only the first recorded problem reaches the journal and the returned failure.
            problem = c.problems.front();
        }
    }
    // The Entry is built only after the lock is released, because its constructor takes the same
    // non-recursive mutex.
    Entry e("VixDiskLib_InitEx");
    e.num("major", majorVersion).num("minor", minorVersion).str("libDir", libDir).str("configFile", configFile);
    // An injected failure is checked before the arguments, so a configured failure wins even over
    // a missing directory, and the call is counted either way.
    if (const VixError inj = count_call("VixDiskLib_InitEx")) {
        return e.done(inj, "injected");
    }
    if (libDir == nullptr || *libDir == '\0') {
        return e.done(VIX_E_INVALID_ARG, "no library directory");
    }
    if (!loaded) {
        return e.done(VIX_E_FAIL, "missing " + conf_path);
    }
    if (!problem.empty()) {
        return e.done(VIX_E_FAIL, conf_path + ": " + problem);
    }
    {
        // The callbacks are stored only on success; a failed InitEx keeps whatever callbacks an
        // earlier call left.
        std::lock_guard<std::mutex> g(l.mu);
        l.initialised = true;
        l.log = log;
        l.warn = warnf;
        l.panic = panic;
    }
    // This goes through the log callback stored just above, so a caller that passed one receives
    // this line.
    info("stand-in disk library initialised from " + conf_path);
    return e.done(VIX_OK);
}

KX_EXPORT void VixDiskLib_Exit(void)
{
    Entry e("VixDiskLib_Exit");
    count_call("VixDiskLib_Exit");
    Library& l = lib();
    {
        std::lock_guard<std::mutex> g(l.mu);
        // Clearing libdir makes the next settings lookup use the default directory. Open handles
        // and connections are left as they are.
        l.initialised = false;
        l.log = l.warn = l.panic = nullptr;
        l.libdir.clear();
    }
    e.done_text("void");
}

// ---------------------------------------------------------------- errors

KX_EXPORT char* VixDiskLib_GetErrorText(VixError err, const char* locale)
{
    Entry e("VixDiskLib_GetErrorText");
    e.num("code", err).str("locale", locale);
    count_call("VixDiskLib_GetErrorText");
    const auto& texts = error_texts();
    const auto it = texts.find(err);
    // For example, a code of 42 is not in the map and gives "Unknown error 42".
    std::string text = it != texts.end() ? it->second : "Unknown error " + std::to_string(err);
    e.done_text(quote(text.c_str()));
    // The copy comes from malloc, so callers must release it with VixDiskLib_FreeErrorText, which
    // calls free.
    return ::strdup(text.c_str());
}

KX_EXPORT void VixDiskLib_FreeErrorText(char* errMsg)
{
    Entry e("VixDiskLib_FreeErrorText");
    count_call("VixDiskLib_FreeErrorText");
    std::free(errMsg);
    e.done_text("void");
}
