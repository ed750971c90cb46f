// The streams and archives that every encoded type shares, set up once.
#include "trelk/archive/json.hpp"
#include "trelk/archive/serialization.hpp"

#include <sstream>

namespace trelk {

BufferWriter::BufferWriter(Buffer& bytes) : buffer_(bytes), stream_(&buffer_), archive_(stream_) {}
BufferWriter::~BufferWriter() = default;

StreamReader::StreamReader(std::istream& stream) : archive_(stream) {}
StreamReader::~StreamReader() = default;

namespace detail {
std::string saveJson(void (*save)(cereal::JSONOutputArchive&, const void*), const void* object) {
    std::ostringstream stream;
    {
        cereal::JSONOutputArchive archive(stream);
        save(archive, object);
    }
    return stream.str();
}
}  // namespace detail

}  // namespace trelk
