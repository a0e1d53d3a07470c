// The stand-in disk library's connections: connection records, the access
// announcements (PrepareForAccess, EndAccess), Cleanup, ConnectEx and
// Disconnect. A record is checked against the simulated server's
// sim-info.json: the machine, the server, its thumbprint and the user.
#include "standin_internal.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

using namespace kx_vddk_standin;

namespace {

// ---------------------------------------------------------------- checks

bool iequals(const std::string& a, const std::string& b)
{
    // Lengths are compared first so the three-iterator std::equal never reads past b. Each char
    // goes through unsigned char because std::tolower on a negative char is undefined. For
    // example, "AB:cd" matches "ab:CD".
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The record itself: given, allocated by this library, naming a machine.
VixError check_record(const VixDiskLibConnectParams* p, std::string& reason)
{
    // This test comes first because every later check dereferences p.
    if (p == nullptr) {
        reason = "no connection parameters";
        return VIX_E_INVALID_ARG;
    }
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // The const_cast is needed only for the lookup, because the set holds non-const pointers.
        // A record made anywhere else, such as on the stack, is refused even if its fields are
        // valid.
        if (l.params.count(const_cast<VixDiskLibConnectParams*>(p)) == 0) {
            reason = "connection parameters not allocated by this library";
            return VIX_E_INVALID_ARG;
        }
    }
    // strncmp stops at a NUL, so a short vmxSpec is read safely. Index 6 is the first character
    // after "moref=", so "moref=" with nothing after it is refused.
    if (p->specType != VIXDISKLIB_SPEC_VMX || p->vmxSpec == nullptr || std::strncmp(p->vmxSpec, "moref=", 6) != 0 ||
        p->vmxSpec[6] == '\0') {
        reason = "vmxSpec must be moref=<machine>";
        return VIX_E_INVALID_ARG;
    }
    return VIX_OK;
}

// The path is copied out under mu, as config_locked requires, so the lock is released before
// sim-info.json is read.
std::string sim_info_path()
{
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    return config_locked(l).sim_info;
}

// The server the record names, and the thumbprint of its certificate.
VixError check_server(const SimInfo& sim, const VixDiskLibConnectParams& p, std::string& reason)
{
    // The host must match exactly, but the thumbprint is compared case-insensitively.
    if (p.serverName == nullptr || sim.host != p.serverName) {
        reason = "unknown server";
        return VIX_E_CANNOT_CONNECT_TO_HOST;
    }
    if (p.thumbPrint == nullptr || !iequals(sim.thumbprint, p.thumbPrint)) {
        reason = "thumbprint mismatch";
        return VIX_E_CANNOT_CONNECT_TO_HOST;
    }
    return VIX_OK;
}

// A user name and password known to the simulated server.
VixError check_credentials(const SimInfo& sim, const VixDiskLibConnectParams& p, std::string& reason)
{
    if (p.credType != VIXDISKLIB_CRED_UID) {
        reason = "credential type not supported";
        return VIX_E_NOT_SUPPORTED;
    }
    const char* user = p.creds.uid.userName;
    const char* password = p.creds.uid.password;
    // A null user looks up "" because a std::string cannot be built from null. The user == nullptr
    // test below still fails such a call whatever the map holds.
    const auto it = sim.users.find(user != nullptr ? user : "");
    // An unknown user and a wrong password give the same code and reason.
    if (user == nullptr || password == nullptr || it == sim.users.end() || it->second != password) {
        reason = "authentication failed";
        return VIX_E_FAIL;
    }
    return VIX_OK;
}

// Checks a connection record against the simulated server. On success
// fills the datastore directory.
VixError check_params(const VixDiskLibConnectParams* p, std::string& datastores, std::string& reason)
{
    // The record is checked before any file is read. sim-info.json is then read afresh on every
    // call, so an edit to it applies to the next connection.
    if (const VixError err = check_record(p, reason)) {
        return err;
    }
    SimInfo sim;
    // An unreadable or incomplete sim-info.json counts as an unreachable server; reason keeps
    // load_sim_info's text.
    if (!load_sim_info(sim_info_path(), sim, reason)) {
        return VIX_E_CANNOT_CONNECT_TO_HOST;
    }
    if (const VixError err = check_server(sim, *p, reason)) {
        return err;
    }
    if (const VixError err = check_credentials(sim, *p, reason)) {
        return err;
    }
    datastores = sim.datastores_dir;
    return VIX_OK;
}

// The checks that announcing and ending access share: journal entry, fault
// switch, initialisation, identity and the connection record. VIX_OK when
// the call may go on; otherwise the journalled error.
VixError check_access_call(Entry& e, const char* function, const VixDiskLibConnectParams* connectParams,
                           const char* identity)
{
    // The arguments are journalled before any check, so even a refused or injected call shows what
    // was asked.
    e.str("vmxSpec", connectParams != nullptr ? connectParams->vmxSpec : nullptr).str("identity", identity);
    // The call is counted before the initialisation check, so calls made before InitEx still
    // advance the fail=FUNCTION:N numbering.
    if (const VixError inj = count_call(function)) {
        return e.done(inj, "injected");
    }
    if (!initialised()) {
        return e.done(VIX_E_DISK_NOINIT, "library not initialised");
    }
    if (identity == nullptr || *identity == '\0') {
        return e.done(VIX_E_INVALID_ARG, "no identity");
    }
    std::string datastores, reason;
    const VixError err = check_params(connectParams, datastores, reason);
    if (err != VIX_OK) {
        return e.done(err, reason);
    }
    return VIX_OK;
}

} // namespace

// Cleanup only validates like ConnectEx and reports nothing to clean up. A null out-pointer is
// simply not written.
KX_EXPORT VixError VixDiskLib_Cleanup(const VixDiskLibConnectParams* connectParams, uint32* numCleanedUp,
                                      uint32* numRemaining)
{
    Entry e("VixDiskLib_Cleanup");
    if (const VixError inj = count_call("VixDiskLib_Cleanup")) {
        return e.done(inj, "injected");
    }
    if (!initialised()) {
        return e.done(VIX_E_DISK_NOINIT, "library not initialised");
    }
    std::string datastores, reason;
    const VixError err = check_params(connectParams, datastores, reason);
    if (err != VIX_OK) {
        return e.done(err, reason);
    }
    if (numCleanedUp != nullptr) {
        *numCleanedUp = 0;
    }
    if (numRemaining != nullptr) {
        *numRemaining = 0;
    }
    return e.done(VIX_OK);
}

// ---------------------------------------------------------------- connection records

KX_EXPORT VixDiskLibConnectParams* VixDiskLib_AllocateConnectParams(void)
{
    Entry e("VixDiskLib_AllocateConnectParams");
    // An injected fault here cannot return an error code, so the caller gets null and the journal
    // shows "null".
    if (count_call("VixDiskLib_AllocateConnectParams") != VIX_OK) {
        e.done_text("null", "injected");
        return nullptr;
    }
    // calloc zero-fills the record, so check_record refuses it until vmxSpec is set. The memory
    // pairs with the std::free in free_record.
    auto* p = static_cast<VixDiskLibConnectParams*>(std::calloc(1, sizeof(VixDiskLibConnectParams)));
    if (p != nullptr) {
        keep_record(&Library::params, p);
    }
    e.done_text(p != nullptr ? "ok" : "null");
    return p;
}

KX_EXPORT void VixDiskLib_FreeConnectParams(VixDiskLibConnectParams* connectParams)
{
    Entry e("VixDiskLib_FreeConnectParams");
    // The count is taken even though nothing can fail here: a delay or panic switch still applies,
    // and an injected error is dropped.
    count_call("VixDiskLib_FreeConnectParams");
    // A pointer not in the list, null included, is left alone rather than freed. Only a non-null
    // unknown one is journalled as such.
    const bool known = free_record(&Library::params, connectParams);
    e.done_text("void", known || connectParams == nullptr ? "" : "unknown record");
}

// ---------------------------------------------------------------- access announcements

KX_EXPORT VixError VixDiskLib_PrepareForAccess(const VixDiskLibConnectParams* connectParams, const char* identity)
{
    Entry e("VixDiskLib_PrepareForAccess");
    if (const VixError err = check_access_call(e, "VixDiskLib_PrepareForAccess", connectParams, identity)) {
        return err;
    }
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    const Config& c = config_locked(l);
    // This is counted only after the shared checks pass. With prepare_fail=2, the first two valid
    // calls fail and the third succeeds.
    if (l.prepare_failures < c.prepare_fail) {
        ++l.prepare_failures;
        return e.done(VIX_E_FAIL, "prepare_fail switch");
    }
    // The machine is recorded even when the 20005 answer follows, so a later EndAccess still
    // succeeds. The set holds each vmxSpec once, so two prepares need just one EndAccess, and a
    // second EndAccess fails.
    l.prepared.insert(connectParams->vmxSpec);
    if (c.prepare_already_granted) {
        return e.done(KX_VIX_ACCESS_ALREADY_GRANTED, "prepare_already_granted switch");
    }
    return e.done(VIX_OK);
}

KX_EXPORT VixError VixDiskLib_EndAccess(const VixDiskLibConnectParams* connectParams, const char* identity)
{
    Entry e("VixDiskLib_EndAccess");
    if (const VixError err = check_access_call(e, "VixDiskLib_EndAccess", connectParams, identity)) {
        return err;
    }
    Library& l = lib();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.prepared.erase(connectParams->vmxSpec) == 0) {
        return e.done(VIX_E_FAIL, "access was not prepared");
    }
    return e.done(VIX_OK);
}

// ---------------------------------------------------------------- connections

KX_EXPORT VixError VixDiskLib_ConnectEx(const VixDiskLibConnectParams* connectParams, Bool readOnly,
                                        const char* snapshotRef, const char* transportModes,
                                        VixDiskLibConnection* connection)
{
    Entry e("VixDiskLib_ConnectEx");
    if (connectParams != nullptr) {
        e.str("vmxSpec", connectParams->vmxSpec)
            .str("server", connectParams->serverName)
            .str("thumbprint", connectParams->thumbPrint)
            .num("credType", static_cast<uint64_t>(connectParams->credType))
            .str("user", connectParams->credType == VIXDISKLIB_CRED_UID ? connectParams->creds.uid.userName : nullptr)
            .num("port", connectParams->port)
            .num("nfcHostPort", connectParams->nfcHostPort);
    }
    // The password is never journalled, and user appears only for uid credentials.
    e.num("readOnly", readOnly ? 1 : 0).str("snapshotRef", snapshotRef).str("transportModes", transportModes);
    if (const VixError inj = count_call("VixDiskLib_ConnectEx")) {
        return e.done(inj, "injected");
    }
    if (!initialised()) {
        return e.done(VIX_E_DISK_NOINIT, "library not initialised");
    }
    // The out-parameter is checked before the parameters, so sim-info.json is not read for a call
    // that could not return a connection.
    if (connection == nullptr) {
        return e.done(VIX_E_INVALID_ARG, "no connection out-parameter");
    }
    std::string datastores, reason;
    const VixError err = check_params(connectParams, datastores, reason);
    if (err != VIX_OK) {
        return e.done(err, reason);
    }
    // The record is owned by the connections set until Disconnect deletes it.
    auto* c = new VixDiskLibConnectParam;
    c->read_only = readOnly != 0;
    // modes_given tells a null list (the library's choice) from an empty string that was given.
    c->modes_given = transportModes != nullptr;
    c->modes = transportModes != nullptr ? transportModes : "";
    c->datastores_dir = datastores;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // The id is taken under mu, so concurrent connects get distinct, increasing ids.
        c->id = l.next_id++;
        l.connections.insert(c);
    }
    *connection = c;
    e.num("connection", c->id);
    return e.done(VIX_OK);
}

KX_EXPORT VixError VixDiskLib_Disconnect(VixDiskLibConnection connection)
{
    Entry e("VixDiskLib_Disconnect");
    // connection_id gives 0 for a pointer the library does not know, so even a bad call is
    // journalled.
    e.num("connection", connection_id(connection));
    if (const VixError inj = count_call("VixDiskLib_Disconnect")) {
        return e.done(inj, "injected");
    }
    size_t open_disks = 0;
    {
        Library& l = lib();
        std::lock_guard<std::mutex> g(l.mu);
        // Removal from the set is also the validity check. A second Disconnect of the same pointer
        // finds nothing and fails instead of deleting twice.
        if (connection == nullptr || l.connections.erase(connection) == 0) {
            return e.done(VIX_E_INVALID_ARG, "unknown connection");
        }
        open_disks = connection->disks.size();
        // Disks still open keep their handles, but their back-pointer is cleared so none refers to
        // the freed record.
        for (auto* h : connection->disks) {
            h->connection = nullptr;
        }
    }
    // The delete happens outside the lock, which is safe because the record has already left the
    // set and no other call can find it.
    delete connection;
    e.num("open_disks", open_disks);
    return e.done(VIX_OK);
}
