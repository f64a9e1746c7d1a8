// Base64 (RFC 4648) with the standard or the URL-safe alphabet.
#pragma once

#include <cstddef>
#include <string>

#include "codecs/export.h"

// Encodes bytes; url selects the URL-safe alphabet, which pads with "." instead of "=".
QM_CODECS_EXPORT std::string base64_encode(unsigned char const* bytes, size_t length, bool url = false);
QM_CODECS_EXPORT std::string base64_encode(std::string const& text, bool url = false);

// Standard alphabet, broken into lines of 64 (PEM) or 76 (MIME) characters with "\n".
QM_CODECS_EXPORT std::string base64_encode_pem(std::string const& text);
QM_CODECS_EXPORT std::string base64_encode_mime(std::string const& text);

// Accepts both alphabets, padded or not. With remove_linebreaks every "\n" is
// dropped first. Throws std::runtime_error("Input is not valid base64-encoded data.")
// on any other character outside the alphabets.
QM_CODECS_EXPORT std::string base64_decode(std::string const& text, bool remove_linebreaks = false);
