// The module's records and their files.
//
// A backup keeps two descriptions of the machine besides the disk images:
// "vm.config", the whole hardware description (VMSpec), packed into the
// archive next to the images, and "persistent_info", the placement of the
// machine at backup time (VmPersistentInfo), packed into the snapshot file.
// A restore reads both back. Both files are Boost text archives of the
// record saved as an object, without the line feed that the archive adds
// when it is destroyed; stored backups rely on that layout, byte for byte.
#pragma once

#include "vm_spec.h"

#include <boost/serialization/string.hpp>

#include <cstdint>
#include <functional>
#include <string>

// The names of the two files: "vm.config" in the catalogue and in the
// archive, "persistent_info" in the snapshot directory. The backup writes
// them and the restore reads them under these names.
inline constexpr const char* kVmConfig = "vm.config";
inline constexpr const char* kPersistentInfo = "persistent_info";

// The largest record file that is read, in bytes. Either file holds a few
// KB; a larger one is refused as damaged before it is read.
inline constexpr std::uintmax_t kMaxRecordFileSize = 1u << 20;

// Where the machine was placed when it was backed up: the defaults of a
// restore. The member order is the stored format.
struct VmPersistentInfo {
    std::string resource_pool; // identifier of the resource pool that holds the machine
    std::string vm_folder;     // identifier of the VM folder that holds the machine
    std::string datastore;     // datastore identifier of the first disk; empty without disks
    std::string network;       // network of the first adapter's backing; empty without adapters
    std::uint32_t version = 0; // class version of the last save or load; not archived

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& resource_pool& vm_folder& datastore& network;
        version = class_version;
    }
};

// Writes the record into `path` (an existing file is replaced). False when
// the file cannot be created (logged) or the write fails.
// Instances: VMSpec, VmPersistentInfo.
template <class T>
bool save_struct_to_file(const std::string& path, const T& record);

// Reads a record that save_struct_to_file wrote. `sparse_check` returns
// nonzero for a file that is sparse (an incomplete extraction).
// A result of vmware_results.h: Success; StepFailed when the file is
// missing, sparse or cannot be opened; FileSystemException when the read
// failed or on a file-system exception; OtherException on any other
// exception (a damaged or foreign archive included). A file larger than
// kMaxRecordFileSize, one that declares a string or a list longer than the
// bytes left in it, or one that declares object tracking, is a damaged
// record (record_archive.h), refused before its memory is taken. A record
// that failed to read may be partly filled. The messages name the module's
// fill_config, which forwards here.
// Instances: VMSpec, VmPersistentInfo.
template <class T>
int load_struct_from_file(const std::string& path, T& record,
                          const std::function<int(const std::string&)>& sparse_check);

// The short form of a record in log messages: "'" + name + "'(" + id + ")".
// Instances: DatastoreInfo, HostSummary, VMSpec.
template <class T>
std::string str(const T& record);
template <>
std::string str(const DatastoreInfo& record);
template <>
std::string str(const HostSummary& record);
template <>
std::string str(const VMSpec& record);
