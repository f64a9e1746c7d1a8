// Reads a protected backend message back into its JSON: own-alphabet decode, checksum
// recomputation, noise removal and whole picture texts.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <string>

namespace qmFaceDetTrack {
namespace msgopen {

// 0 with json holding the formatted message (pictures whole; "start", "length" and the
// checksums kept). 1 when the text is refused, with error naming the first checksum that does
// not match ("m5sum", "m5len", "m5cross", in that order) or what else is wrong; json unchanged.
int OpenMessage(const std::string& text, std::string& json, std::string& error);

} // namespace msgopen
} // namespace qmFaceDetTrack
