/*
 * Our declaration of the virtual disk library interface (libvixDiskLib of the
 * disk development kit, release 7.0.3), written from its public API
 * reference. Only the calls, records and constants that this program uses
 * are declared. The layouts of the records follow the published ones, so the
 * same declarations serve the stand-in library of this folder and a real kit
 * named by the CMake option KX_VDDK_DIR.
 *
 * Every call that returns a VixError returns VIX_OK (0) on success.
 */
#ifndef KX_VIXDISKLIB_API_H
#define KX_VIXDISKLIB_API_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Basic types of the library's interface. */
typedef uint8_t uint8;
typedef uint32_t uint32;
typedef uint64_t uint64;
typedef char Bool;

/* Error codes: a 64-bit value; the low 16 bits carry the code. */
typedef uint64 VixError;
#define VIX_ERROR_CODE(err) ((err)&0xFFFF)
#define VIX_SUCCEEDED(err) (VIX_OK == (err))
#define VIX_FAILED(err) (VIX_OK != (err))

enum {
    VIX_OK = 0,
    VIX_E_FAIL = 1,
    VIX_E_OUT_OF_MEMORY = 2,
    VIX_E_INVALID_ARG = 3,
    VIX_E_FILE_NOT_FOUND = 4,
    VIX_E_OBJECT_IS_BUSY = 5,
    VIX_E_NOT_SUPPORTED = 6,
    VIX_E_FILE_ERROR = 7,
    VIX_E_FILE_READ_ONLY = 11,
    VIX_E_FILE_ACCESS_ERROR = 13,
    VIX_E_DISK_INVAL = 16000,
    VIX_E_DISK_NOINIT = 16001,
    VIX_E_DISK_OUTOFRANGE = 16007,
    VIX_E_CANNOT_CONNECT_TO_HOST = 18000,
};

/* The code that prepare-for-access returns when the access has already been
 * granted to the machine; callers treat it as success. */
#define KX_VIX_ACCESS_ALREADY_GRANTED ((VixError)20005)

/* Sectors: positions and counts in units of 512 bytes. */
typedef uint64 VixDiskLibSectorType;
#define VIXDISKLIB_SECTOR_SIZE 512

/* Flags of VixDiskLib_Open. */
#define VIXDISKLIB_FLAG_OPEN_UNBUFFERED (1 << 0)
#define VIXDISKLIB_FLAG_OPEN_SINGLE_LINK (1 << 1)
#define VIXDISKLIB_FLAG_OPEN_READ_ONLY (1 << 2)

/* Allocated-block queries: the smallest chunk and the most chunks per call. */
#define VIXDISKLIB_MIN_CHUNK_SIZE 128
#define VIXDISKLIB_MAX_CHUNK_NUMBER (512 * 1024)

/* Opaque handles. */
struct VixDiskLibConnectParam;
typedef struct VixDiskLibConnectParam* VixDiskLibConnection;
typedef struct VixDiskLibHandleStruct VixDiskLibHandleStruct;
typedef VixDiskLibHandleStruct* VixDiskLibHandle;

/* Log, warning and panic callbacks; printf-style text and its arguments. */
typedef void(VixDiskLibGenericLogFunc)(const char* fmt, va_list args);

/* How the connection authenticates. */
typedef enum {
    VIXDISKLIB_CRED_UID = 1,
    VIXDISKLIB_CRED_SESSIONID = 2,
    VIXDISKLIB_CRED_TICKETID = 3,
    VIXDISKLIB_CRED_SSPI = 4,
    VIXDISKLIB_CRED_UNKNOWN = 256
} VixDiskLibCredType;

/* What the connection names: a virtual machine or a storage object. */
typedef enum {
    VIXDISKLIB_SPEC_VMX = 0,
    VIXDISKLIB_SPEC_VSTORAGE_OBJECT = 1,
    VIXDISKLIB_SPEC_UNKNOWN = 2
} VixDiskLibSpecType;

typedef struct {
    char* id;
    char* datastoreMoRef;
    char* ssId;
} VixDiskLibVStorageObjectSpec;

/* Connection parameters, allocated by VixDiskLib_AllocateConnectParams. The
 * library does not copy the strings: they must outlive the record. */
typedef struct VixDiskLibConnectParams {
    char* vmxSpec;    /* "moref=" + machine identifier */
    char* serverName; /* vCenter Server host name */
    char* thumbPrint; /* SHA-1 of the server certificate, "AA:BB:..." */
    long privateUse;
    VixDiskLibCredType credType;
    union {
        struct {
            char* userName;
            char* password;
        } uid;
        struct {
            char* cookie;
            char* userName;
            char* key;
        } sessionId;
        void* ticketId;
    } creds;
    uint32 port;
    uint32 nfcHostPort;
    char* vimApiVer;
    char reserved[8];
    void* privateUse2;
    union {
        VixDiskLibVStorageObjectSpec vStorageObjSpec;
    } spec;
    VixDiskLibSpecType specType;
} VixDiskLibConnectParams;

typedef struct {
    uint32 cylinders;
    uint32 heads;
    uint32 sectors;
} VixDiskLibGeometry;

typedef enum {
    VIXDISKLIB_ADAPTER_IDE = 1,
    VIXDISKLIB_ADAPTER_SCSI_BUSLOGIC = 2,
    VIXDISKLIB_ADAPTER_SCSI_LSILOGIC = 3,
    VIXDISKLIB_ADAPTER_UNKNOWN = 256
} VixDiskLibAdapterType;

/* Disk information; capacity is in sectors. */
typedef struct VixDiskLibInfo {
    VixDiskLibGeometry biosGeo;
    VixDiskLibGeometry physGeo;
    VixDiskLibSectorType capacity;
    VixDiskLibAdapterType adapterType;
    int numLinks;
    char* parentFileNameHint;
    char* uuid;
} VixDiskLibInfo;

/* One allocated extent, in sectors. */
typedef struct {
    VixDiskLibSectorType offset;
    VixDiskLibSectorType length;
} VixDiskLibBlock;

/* A list of extents; blocks holds numBlocks entries. */
typedef struct {
    uint32 numBlocks;
    VixDiskLibBlock blocks[1];
} VixDiskLibBlockList;

/* Library life cycle. */
VixError VixDiskLib_InitEx(uint32 majorVersion, uint32 minorVersion, VixDiskLibGenericLogFunc* log,
                           VixDiskLibGenericLogFunc* warn, VixDiskLibGenericLogFunc* panic, const char* libDir,
                           const char* configFile);
void VixDiskLib_Exit(void);
const char* VixDiskLib_ListTransportModes(void);
VixError VixDiskLib_Cleanup(const VixDiskLibConnectParams* connectParams, uint32* numCleanedUp, uint32* numRemaining);

/* Connection parameters and connections. */
VixDiskLibConnectParams* VixDiskLib_AllocateConnectParams(void);
void VixDiskLib_FreeConnectParams(VixDiskLibConnectParams* connectParams);
VixError VixDiskLib_PrepareForAccess(const VixDiskLibConnectParams* connectParams, const char* identity);
VixError VixDiskLib_EndAccess(const VixDiskLibConnectParams* connectParams, const char* identity);
VixError VixDiskLib_ConnectEx(const VixDiskLibConnectParams* connectParams, Bool readOnly, const char* snapshotRef,
                              const char* transportModes, VixDiskLibConnection* connection);
VixError VixDiskLib_Disconnect(VixDiskLibConnection connection);

/* Disks. */
VixError VixDiskLib_Open(const VixDiskLibConnection connection, const char* path, uint32 flags,
                         VixDiskLibHandle* diskHandle);
VixError VixDiskLib_Close(VixDiskLibHandle diskHandle);
const char* VixDiskLib_GetTransportMode(VixDiskLibHandle diskHandle);
VixError VixDiskLib_GetInfo(VixDiskLibHandle diskHandle, VixDiskLibInfo** info);
void VixDiskLib_FreeInfo(VixDiskLibInfo* info);
VixError VixDiskLib_Read(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector, VixDiskLibSectorType numSectors,
                         uint8* readBuffer);
VixError VixDiskLib_Write(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                          VixDiskLibSectorType numSectors, const uint8* writeBuffer);
VixError VixDiskLib_QueryAllocatedBlocks(VixDiskLibHandle diskHandle, VixDiskLibSectorType startSector,
                                         VixDiskLibSectorType numSectors, VixDiskLibSectorType chunkSize,
                                         VixDiskLibBlockList** blockList);
VixError VixDiskLib_FreeBlockList(VixDiskLibBlockList* blockList);

/* Error texts; the text is freed with VixDiskLib_FreeErrorText. */
char* VixDiskLib_GetErrorText(VixError err, const char* locale);
void VixDiskLib_FreeErrorText(char* errMsg);

#ifdef __cplusplus
}
#endif

#endif /* KX_VIXDISKLIB_API_H */
