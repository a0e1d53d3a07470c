/*
 * Writes VMSpec and VmPersistentInfo records as Boost text archives and reads them back through
 * CheckedTextIArchive. Every message starts with a fixed signature text chosen per record type by
 * RecordSignatures. It also gives the short log form of some records. The templates are defined
 * here and instantiated at the end for the supported types only.
 */
#include "vm_records.h"

#include "kx_log_stream.h"
#include "kx_quoting.h"
#include "record_archive.h"
#include "vmware_results.h"

#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <typeinfo>

namespace fs = boost::filesystem;

namespace {

// The signature texts that start the messages of each instance: fixed log
// texts, not declarations, written exactly as they appear in the log. They
// are output: do not tidy them to match the code.
template <class T>
struct RecordSignatures;

// Only VMSpec and VmPersistentInfo have signatures, so a save or load of any other type fails to
// compile at RecordSignatures<T>.
template <>
struct RecordSignatures<VMSpec> {
    static constexpr const char* save =
        "bool save_struct_to_file(const string&, const T&) [with T = VMSpec; std::string = "
        "std::__cxx11::basic_string<char>]";
    static constexpr const char* fill =
        "int KxModule_VmWare_VM::fill_config(const string&, T&) [with T = VMSpec; std::string = "
        "std::__cxx11::basic_string<char>]";
};

template <>
struct RecordSignatures<VmPersistentInfo> {
    static constexpr const char* save =
        "bool save_struct_to_file(const string&, const T&) [with T = VmPersistentInfo; std::string = "
        "std::__cxx11::basic_string<char>]";
    static constexpr const char* fill =
        "int KxModule_VmWare_VM::fill_config(const string&, T&) [with T = VmPersistentInfo; std::string = "
        "std::__cxx11::basic_string<char>]";
};

} // namespace

template <class T>
bool save_struct_to_file(const std::string& path, const T& record)
{
    // trunc replaces an existing file, and binary mode keeps the archive's line feeds from being
    // translated.
    std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open()) {
        // errno is saved before the log stream can change it.
        const int error = errno;
        KxLogStream(KxLogLvl::Error) << RecordSignatures<T>::save << ": unable to create file "
                                     << korvax::escaped_for_log(path) << "to safe " << typeid(T).name()
                                     << " object, error: " << std::strerror(error) << std::endl;
        return false;
    }
    // The archive is built in memory first and written to the file as one string.
    std::ostringstream text;
    {
        // The archive writes its header when it is constructed.
        boost::archive::text_oarchive archive(text);
        archive << record;
        // Taken before the archive ends: its closing line feed is not part
        // of the stored file.
        file << text.str();
    }
    // A file system may report a failed write only when the file is closed.
    file.close();
    // fail() after close covers a failed write as well as a failed close.
    return !file.fail();
}

template <class T>
int load_struct_from_file(const std::string& path, T& record,
                          const std::function<int(const std::string&)>& sparse_check)
{
    // The fill signature is used on load, so its messages name fill_config.
    const char* const signature = RecordSignatures<T>::fill;
    try {
        if (!fs::exists(path)) {
            KxLogStream(KxLogLvl::Error) << signature << ": " << korvax::escaped_for_log(path) << " doesn't exist"
                                         << std::endl;
            return vmware_result::StepFailed;
        }
        // A sparse file counts as an incomplete extraction and is refused before it is opened.
        if (sparse_check(path) != 0) {
            KxLogStream(KxLogLvl::Warning) << signature << ": sparse file detected: "
                                           << korvax::escaped_for_log(korvax_common::single_quoted(path)) << std::endl;
            return vmware_result::StepFailed;
        }
        std::ifstream file(path, std::ios::in | std::ios::binary);
        if (!file.is_open()) {
            KxLogStream(KxLogLvl::Error) << signature << ": unable to open " << korvax::escaped_for_log(path)
                                         << std::endl;
            return vmware_result::StepFailed;
        }
        // file_size throws filesystem_error on failure, which becomes FileSystemException below.
        const std::uintmax_t size = fs::file_size(path);
        // kMaxRecordFileSize is 1,048,576 bytes: a file of 1,048,577 throws DamagedRecord, which
        // ends as OtherException.
        if (size > kMaxRecordFileSize) {
            throw DamagedRecord(path, std::to_string(size) + " bytes, more than the " +
                                          std::to_string(kMaxRecordFileSize) + " that a record file may hold");
        }
        // The whole file is held in a string stream, so the checked archive can compare declared
        // lengths with the bytes left in its buffer.
        std::string content(static_cast<std::size_t>(size), '\0');
        file.read(content.data(), static_cast<std::streamsize>(content.size()));
        std::istringstream text(content);
        CheckedTextIArchive archive(text, path);
        // DamagedRecord and Boost's archive_exception both reach the std::exception handler and
        // give OtherException.
        archive >> record;
        // A short read still sets fail(), and the result is FileSystemException even when the
        // archive parsed.
        return file.fail() ? vmware_result::FileSystemException : vmware_result::Success;
    } catch (const fs::filesystem_error& e) {
        KxLogStream(KxLogLvl::Error) << signature << ": filesystem exception: " << korvax::escaped_for_log(e.what())
                                     << std::endl;
        return vmware_result::FileSystemException;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << signature << ": std::exception:" << korvax::escaped_for_log(e.what())
                                     << std::endl;
        return vmware_result::OtherException;
    }
}

namespace {

// Name "db01" and id "vm-42" give "'db01'(vm-42)".
std::string short_form(const std::string& name, const std::string& id)
{
    return "'" + name + "'(" + id + ")";
}

} // namespace

template <>
std::string str(const DatastoreInfo& record)
{
    return short_form(record.name, record.datastore);
}

template <>
std::string str(const HostSummary& record)
{
    return short_form(record.name, record.host);
}

template <>
std::string str(const VMSpec& record)
{
    return short_form(record.name, record.id);
}

// The header declares these templates without bodies, so only these instances can be used
// elsewhere. Another record type needs its own RecordSignatures specialization and lines here.
template bool save_struct_to_file<VMSpec>(const std::string&, const VMSpec&);
template bool save_struct_to_file<VmPersistentInfo>(const std::string&, const VmPersistentInfo&);
template int load_struct_from_file<VMSpec>(const std::string&, VMSpec&, const std::function<int(const std::string&)>&);
template int load_struct_from_file<VmPersistentInfo>(const std::string&, VmPersistentInfo&,
                                                     const std::function<int(const std::string&)>&);
