// Records that describe a virtual machine's hardware and the inventory
// around it, as vCenter Server reports them.
//
// Every field is text: the value's JSON text as the REST client stores it
// (see json_text.h). Numbers and switches are never converted.
//
// The archived records are written to Boost text archives. Their member
// order is the stored format: never reorder, add or remove a member of an
// archived record. No record declares a class version, implementation level
// or tracking level, and none is ever saved through a pointer, so each type
// writes its class information ("0 0") at its first occurrence only. The
// `version` member of each archived record holds the class version of the
// last save or load and is itself not archived.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

// Where the machine sits in the inventory, as five strings that go into an archive in the order
// cluster, datastore, folder, host, resource_pool; a text archive writes each as its length
// followed by its characters, so an empty field still takes its place in the stream.
struct VMPlacementSpec {
    std::string cluster;
    std::string datastore;
    std::string folder;
    std::string host;
    std::string resource_pool;
    // Starts at 0 and changes only when serialize runs; since nothing declares a class version,
    // Boost passes 0 and it stays 0 after any save or load.
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        // The same chain saves or loads depending on the archive type, because a Boost archive's
        // operator& does either; the left-to-right order of the chain is the field order in the
        // stream.
        ar& cluster& datastore& folder& host& resource_pool;
        // Set after the members, so it changes only once the whole record has gone through; if a
        // member throws during a load, this line is not reached and the old value stays.
        version = class_version;
    }
};

// Seven strings with no nested record, so at its first occurrence the only extra text it adds is
// its own class information.
struct VMBootSpec {
    std::string delay;
    std::string efi_legacy_boot;
    std::string enter_setup_mode;
    std::string network_protocol;
    std::string retry;
    std::string retry_delay;
    std::string type;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& delay& efi_legacy_boot& enter_setup_mode& network_protocol& retry& retry_delay& type;
        version = class_version;
    }
};

// Text archives hold no field names, so existing archives give these four values back by position:
// hot_remove_enabled first, cores_per_socket last.
struct VMCpuSpec {
    std::string hot_remove_enabled;
    std::string count;
    std::string hot_add_enabled;
    std::string cores_per_socket;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& hot_remove_enabled& count& hot_add_enabled& cores_per_socket;
        version = class_version;
    }
};

// Device addresses. The four stay distinct types: each has its own class
// information in an archive.
struct IDE {
    std::string master;
    std::string primary;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        // Written unconditionally, so every CDromSpec or DiskSpec archives each of its address
        // records, empty strings included.
        ar& master& primary;
        version = class_version;
    }
};

// Same two fields as SCSI and NVME; on load, an archive tells them apart only by their position
// within the enclosing record.
struct SATA {
    std::string bus;
    std::string unit;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& bus& unit;
        version = class_version;
    }
};

struct SCSI {
    std::string bus;
    std::string unit;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& bus& unit;
        version = class_version;
    }
};

struct NVME {
    std::string bus;
    std::string unit;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& bus& unit;
        version = class_version;
    }
};

// Seven strings followed by the ide and sata records; in a VMSpec archive the first CD-ROM element
// also carries the class information of IDE and SATA, because that is where those types first
// occur.
struct CDromSpec {
    std::string key;
    std::string allow_guest_control;
    std::string auto_detect;
    std::string device_access_type;
    std::string backing_type;
    std::string start_connected;
    std::string type;
    IDE ide;
    SATA sata;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& key& allow_guest_control& auto_detect& device_access_type& backing_type& start_connected& type;
        ar& ide& sata;
        version = class_version;
    }
};

// Held by value in each DiskSpec, so two disks on one datastore each archive a full copy of these
// eight strings.
struct DatastoreInfo {
    std::string datastore;
    std::string name;
    std::string accessible;
    std::string multiple_host_access;
    std::string thin_provisioning_supported;
    std::string capacity;
    std::string free_space;
    std::string type;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& datastore& name& accessible& multiple_host_access& thin_provisioning_supported& capacity& free_space& type;
        version = class_version;
    }
};

// At the first disk of a VMSpec archive, NVME, SCSI and DatastoreInfo write class information but
// IDE and SATA do not, since cdroms come before disks; moving a list within VMSpec moves where
// that text appears.
struct DiskSpec {
    std::string key;
    std::string name;
    std::string vmdk_file;
    std::string vmdk_path;
    std::string backing_type;
    std::string type;
    std::string capacity;
    IDE ide;
    NVME nvme;
    SATA sata;
    SCSI scsi;
    DatastoreInfo datastore;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& key& name& vmdk_file& vmdk_path& backing_type& type& capacity;
        ar& ide& nvme& sata& scsi& datastore;
        version = class_version;
    }
};

struct EthernetBackingSpec {
    std::string distributed_port;
    std::string type;
    std::string network;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& distributed_port& type& network;
        version = class_version;
    }
};

struct VmEthernetSpec {
    std::string key;
    std::string allow_guest_control;
    std::string mac_type;
    std::string mac_address;
    std::string pci_slot_number;
    std::string start_connected;
    std::string type;
    std::string wake_on_lan_enabled;
    std::string upt_compatibility_enabled;
    EthernetBackingSpec backing;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        // Nine strings, mac_address kept as the server's text, written before the nested backing
        // record; a load reads them back purely by position.
        ar& key& allow_guest_control& mac_type& mac_address& pci_slot_number& start_connected& type&
            wake_on_lan_enabled& upt_compatibility_enabled;
        ar& backing;
        version = class_version;
    }
};

// An adapter entry of key, bus and pci_slot_number; in an archive it is unrelated to the NVME
// address type, which has its own class information.
struct VMNvmeSpec {
    std::string key;
    std::string bus;
    std::string pci_slot_number;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& key& bus& pci_slot_number;
        version = class_version;
    }
};

struct VmSataAdapterSpec {
    std::string key;
    std::string bus;
    std::string pci_slot_number;
    std::string type;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& key& bus& pci_slot_number& type;
        version = class_version;
    }
};

// Same first three fields as VmSataAdapterSpec but with sharing before type, so the two layouts
// cannot be read as each other.
struct VmScsiAdapterSpec {
    std::string key;
    std::string bus;
    std::string pci_slot_number;
    std::string sharing;
    std::string type;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& key& bus& pci_slot_number& sharing& type;
        version = class_version;
    }
};

// Backing settings are flat strings here, whereas serial ports and floppies keep theirs in a
// nested record with its own class information.
struct VmParallelPortSpec {
    std::string key;
    std::string allow_guest_control;
    std::string start_connected;
    std::string backing_type;
    std::string file;
    std::string host_device;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& key& allow_guest_control& start_connected& backing_type& file& host_device;
        version = class_version;
    }
};

struct SerialBackingSpec {
    std::string file;
    std::string host_device;
    std::string network_location;
    std::string no_rx_loss;
    std::string pipe;
    std::string proxy;
    std::string type;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& file& host_device& network_location& no_rx_loss& pipe& proxy& type;
        version = class_version;
    }
};

struct VmSerialPortSpec {
    std::string key;
    std::string allow_guest_control;
    std::string start_connected;
    std::string yield_on_poll;
    // Follows yield_on_poll in the stream; its first occurrence in an archive adds
    // SerialBackingSpec's class information.
    SerialBackingSpec backing;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& key& allow_guest_control& start_connected& yield_on_poll;
        ar& backing;
        version = class_version;
    }
};

struct FloppyBackingSpec {
    std::string host_device;
    std::string image_file;
    std::string type;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& host_device& image_file& type;
        version = class_version;
    }
};

struct VmFloppySpec {
    std::string key;
    std::string allow_guest_control;
    std::string start_connected;
    // Archived after the three scalar strings, like the backing of serial ports and NICs.
    FloppyBackingSpec backing;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        ar& key& allow_guest_control& start_connected;
        ar& backing;
        version = class_version;
    }
};

// One virtual machine: what "vm.config" holds.
struct VMSpec {
    std::string id;
    std::string name;
    std::string guest_OS;
    std::string hardware_version;
    std::string memory_size_MiB;
    std::string memory_hot_add_enabled;
    VMPlacementSpec placement;
    VMBootSpec boot;
    VMCpuSpec cpu;
    // Plain strings, so this list writes its count and then the texts, with no class information
    // for the elements.
    std::vector<std::string> boot_devices;
    // Each list writes its element count before its elements, so an empty list stores just a count
    // of 0; on load, each list is rebuilt to the stored count.
    std::vector<CDromSpec> cdroms;
    std::vector<DiskSpec> disks;
    std::vector<VmEthernetSpec> nics;
    std::vector<VMNvmeSpec> nvme_adapters;
    std::vector<VmParallelPortSpec> parallel_ports;
    std::vector<VmSataAdapterSpec> sata_adapters;
    std::vector<VmScsiAdapterSpec> scsi_adapters;
    std::vector<VmSerialPortSpec> serial_ports;
    std::vector<VmFloppySpec> floppies;
    std::uint32_t version = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int class_version)
    {
        // The three statements run in sequence, so the stored layout is these six strings, then
        // placement, boot and cpu, then the ten lists in the order named below.
        ar& id& name& guest_OS& hardware_version& memory_size_MiB& memory_hot_add_enabled;
        ar& placement& boot& cpu;
        ar& boot_devices& cdroms& disks& nics& nvme_adapters& parallel_ports& sata_adapters& scsi_adapters&
            serial_ports& floppies;
        version = class_version;
    }
};

// Inventory records, filled by the listings and never archived.

struct vmware_vm_info {
    std::string vm;
    std::string name;
    std::string power_state;
    std::string cpu_count;
    std::string memory_size_MiB;
};

struct vmware_moref {
    std::string id;
    std::string name;
    std::string extra; // one further attribute that the caller asked for
};

using vmware_moref_vec = std::vector<vmware_moref>;

// Like the other inventory records it has no serialize member, so its fields are not tied to any
// archive layout and may be reordered.
struct HostSummary {
    std::string host;
    std::string name;
    std::string connection_state;
    std::string power_state;
};

struct ClusterSummary {
    std::string cluster;
    std::string name;
    std::string drs_enabled;
    std::string ha_enabled;
};

struct NetworkSummary {
    std::string network;
    std::string name;
    std::string type;
};

// No version member here or in the other inventory records, as none has a serialize function to
// set one.
struct DatacenterSummary {
    std::string datacenter;
    std::string name;
};
