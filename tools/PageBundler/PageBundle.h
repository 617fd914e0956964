// The page bundler's work: one HTML report page and the pictures it names, beside it,
// become one MHTML file (multipart/related, each picture with a Content-Location).
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace PageBundle {

constexpr size_t kMaxPictures = 50;

// The pictures a page names in IMG SRC and BACKGROUND attributes of its markup, read
// as UTF-16LE text (with or without its mark), in order, at most kMaxPictures. Only
// plain file names are taken: a name with a folder, "..", or any character outside
// letters, digits, '.', '_' and '-' could make the page embed a file that is not one
// of its pictures (page text carries mail subjects and senders).
std::vector<std::wstring> CollectPictureNames(const std::string& page);

struct Part {
    std::string fileName; // without a folder
    std::string type;
    std::string bytes;
};

// The Date line, the headers and the base64 parts; with more than one part,
// multipart/related with a Content-Location for each picture.
std::string BuildMessage(const std::vector<Part>& parts, const std::tm& local, long utcOffsetSeconds,
                         const std::string& boundary);

// The media type of a file name's extension (the machine's mime.types), else
// application/octet-stream.
std::string TypeOfFile(const std::string& fileName);

// The output path: the input up to its last '.', then ".mht".
std::string OutputPathFor(const std::string& page);

// Converts the page; true when the MHTML file was written and the page deleted.
bool Convert(const std::string& page);

} // namespace PageBundle
