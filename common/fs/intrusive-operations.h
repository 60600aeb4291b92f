#pragma once
// The single steps of the file streams, each throwing SystemException on failure; the retry
// policies of the streams run them.
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/path.hpp>
#include <ios>

namespace vyr::fs {

class IntrusiveOperations {
public:
    // Open the stream's file with `mode` plus in (or out); "Failed to open <path>".
    static void openImpl(boost::filesystem::ifstream& stream, const boost::filesystem::path& path,
                         std::ios_base::openmode mode);
    static void openImpl(boost::filesystem::ofstream& stream, const boost::filesystem::path& path,
                         std::ios_base::openmode mode);

    // Close the stream's file, writing out what it buffers; a stream that failed earlier (a lost
    // write) fails here too. "Failed to close file".
    static void closeImpl(boost::filesystem::ofstream& stream);

    // Replace `to` with `from` so that a crash leaves either the old or the new content: the
    // source's data is made durable first, then it is renamed, then the rename itself is made
    // durable. "Failed to rename <from> -> <to>".
    static void renameImpl(const boost::filesystem::path& from, const boost::filesystem::path& to);
};

}  // namespace vyr::fs
