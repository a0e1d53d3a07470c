#include "record_archive.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/detail/archive_serializer_map.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>

// The parts of the archive that Boost's library builds only for its own
// archives.
namespace boost {
namespace archive {
template class detail::archive_serializer_map<CheckedTextIArchive>;
template class basic_text_iarchive<CheckedTextIArchive>;
template class text_iarchive_impl<CheckedTextIArchive>;
} // namespace archive
} // namespace boost

DamagedRecord::DamagedRecord(const std::string& path, const std::string& fault)
    : std::runtime_error("damaged record " + path + ": " + fault)
{}

CheckedTextIArchive::CheckedTextIArchive(std::istringstream& text, const std::string& path)
    : text_iarchive_impl<CheckedTextIArchive>(text, 0), path_(path)
{
    init();
}

void CheckedTextIArchive::load(std::string& text)
{
    std::size_t size = 0;
    text_iarchive_impl::load(size);
    is.get(); // the blank between the length and the bytes
    expect_left(size, "a string of", "bytes");
    text.resize(size);
    if (size > 0) {
        is.read(&text[0], static_cast<std::streamsize>(size));
    }
    if (is.fail()) {
        // The text ends right after the length.
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
    }
}

void CheckedTextIArchive::load(boost::serialization::collection_size_type& count)
{
    text_iarchive_impl::load(count);
    expect_left(count, "a list of", "elements");
}

void CheckedTextIArchive::load(boost::archive::tracking_type& tracking)
{
    text_iarchive_impl::load(tracking);
    if (tracking) {
        // A tracked object may be written again as the number of an
        // earlier one alone: a list element for two bytes of text.
        throw DamagedRecord(path_, "object tracking declared; records are written without it");
    }
}

void CheckedTextIArchive::expect_left(std::uintmax_t declared, const char* what, const char* unit)
{
    // The text is a string stream's: what its buffer has not handed out
    // yet is the rest of the text.
    const std::streamsize available = is.rdbuf()->in_avail();
    const std::uintmax_t left = available > 0 ? static_cast<std::uintmax_t>(available) : 0;
    if (declared > left) {
        throw DamagedRecord(path_, std::string(what) + " " + std::to_string(declared) + " " + unit +
                                       " declared, bytes left: " + std::to_string(left));
    }
}
