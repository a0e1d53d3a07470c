// Reading a record file that comes from backup storage.
//
// Boost's text archive believes every length and count written in the text:
// it sizes a string to its declared length, and a vector to its declared
// element count, before it reads a byte of them, so a few changed digits
// make it take gigabytes. It believes the tracking that the text declares
// for a class too: a tracked object may be written again as the number of
// an earlier one alone, a whole list element for two bytes of text.
// CheckedTextIArchive reads the same text, refuses a declared string length
// or element count larger than the bytes left in the text before anything
// is allocated, and refuses tracking, which the module never writes. It
// fills a vector one element at a time, each element read whole from the
// text.
//
// So the memory a record takes follows the bytes that the text holds. The
// cheapest element is one of empty strings, two bytes of text ("0 ") for
// each 32-byte string, and with its version and padding it takes at most
// 17.3 bytes of memory for a byte of text (an NVMe adapter: 104 bytes for
// 6, as a floppy drive: 208 for 12). A record file of kMaxRecordFileSize
// (1 MiB) holds at most 174,732 such NVMe adapters, 17.3 MiB; reading it
// takes about 31 MiB more, since while the vector grows for the last time
// it holds its old elements and the moved ones, and the text is held twice.
#pragma once

#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/library_version_type.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/vector.hpp>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// A record file that holds less than it declares, or more than a record
// may hold. The text names the file: "damaged record " + path + ": " + what
// is wrong.
class DamagedRecord : public std::runtime_error {
public:
    DamagedRecord(const std::string& path, const std::string& fault);
};

class CheckedTextIArchive : public boost::archive::text_iarchive_impl<CheckedTextIArchive> {
public:
    // Reads the archive header from `text`, as text_iarchive does. `path`
    // names the file that the text was read from, for DamagedRecord.
    CheckedTextIArchive(std::istringstream& text, const std::string& path);

protected:
    friend class boost::archive::load_access;

    template <class T>
    void load(T& value)
    {
        text_iarchive_impl::load(value);
    }
    void load(std::string& text);
    void load(boost::serialization::collection_size_type& count);
    void load(boost::archive::tracking_type& tracking);

private:
    // Throws DamagedRecord when a `what` of `declared` `unit` is more than
    // the bytes left in the text.
    void expect_left(std::uintmax_t declared, const char* what, const char* unit);

    std::string path_;
};

namespace boost {
namespace serialization {

// A vector read through CheckedTextIArchive: its declared count is checked
// against the bytes left, and it grows with every element that is read.
// No element is tracked (the archive refuses tracking), so every element is
// read whole from the text, and moving one when the vector grows leaves the
// archive no address to mend.
template <class U, class Allocator>
void load(CheckedTextIArchive& archive, std::vector<U, Allocator>& items, const unsigned int /*version*/)
{
    collection_size_type count;
    archive >> BOOST_SERIALIZATION_NVP(count);
    item_version_type item_version(0);
    if (library_version_type(3) < archive.get_library_version()) {
        archive >> BOOST_SERIALIZATION_NVP(item_version);
    }
    items.clear();
    for (std::size_t i = 0; i < count; ++i) {
        items.emplace_back();
        archive >> make_nvp("item", items.back());
    }
}

} // namespace serialization
} // namespace boost
