// Hexadecimal and base64 codecs with Go's rules and error texts (encoding/hex,
// encoding/base64 StdEncoding).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kelt::encoding {

// Lower-case hexadecimal.
std::string HexEncode(std::string_view data);
// Either letter case; "encoding/hex: invalid byte: U+0067 'g'" or
// "encoding/hex: odd length hex string".
std::pair<std::string, Error> HexDecode(std::string_view text);

// Standard alphabet with padding.
std::string Base64Encode(std::string_view data);
// Standard alphabet, padding required, line breaks ignored;
// "illegal base64 data at input byte N" on bad input.
std::pair<std::string, Error> Base64Decode(std::string_view text);

}  // namespace kelt::encoding
