/*
 * Turns bytes into hexadecimal or base64 text and back. Both encoders take any bytes and report no
 * error; both decoders work from left to right, stop at the first fault and return the bytes
 * decoded so far together with the error. The hex side reads digits through HexVal, the base64
 * side through a 256-entry reverse table built on first use. The error texts name the offending
 * byte for hex and an input offset for base64.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

#include "base/format.h"

namespace kelt::encoding {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's %#U of a byte taken as a rune: "U+0067 'g'", or "U+0000" when not printable.
std::string RuneText(unsigned char c) {
  std::string out = Sprintf("U+%04X", static_cast<int>(c));
  // Control bytes, 0x7f to 0xa0 and the soft hyphen 0xad have no visible form, so only their
  // number is given.
  bool printable = (c >= 0x20 && c < 0x7f) || (c >= 0xa1 && c != 0xad);
  if (!printable) return out;
  std::string ch;
  if (c < 0x80) {
    ch.push_back(static_cast<char>(c));
  } else {
    // Bytes from 0x80 up need two bytes of UTF-8: 0xe9 gives 0xc3 0xa9.
    ch.push_back(static_cast<char>(0xc0 | (c >> 6)));
    ch.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return out + " '" + ch + "'";
}

Error InvalidHexByte(unsigned char c) {
  return Error::New("encoding/hex: invalid byte: " + RuneText(c));
}

const std::array<uint8_t, 256>& B64Map() {
  static const std::array<uint8_t, 256> map = [] {
    std::array<uint8_t, 256> m{};
    // 0xff marks a byte outside the alphabet; real values end at 63, so the two cannot clash. '='
    // and line breaks keep 0xff too.
    m.fill(0xff);
    for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kB64[i])] = static_cast<uint8_t>(i);
    return m;
  }();
  return map;
}

Error Corrupt(size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::pair<std::string, Error> HexDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  // j is the second index of each pair; after the loop an odd input's last character is at j - 1,
  // for three characters at index 2.
  size_t j = 1;
  for (; j < s.size(); j += 2) {
    int a = HexVal(static_cast<unsigned char>(s[j - 1]));
    int b = HexVal(static_cast<unsigned char>(s[j]));
    if (a < 0) return {out, InvalidHexByte(static_cast<unsigned char>(s[j - 1]))};
    if (b < 0) return {out, InvalidHexByte(static_cast<unsigned char>(s[j]))};
    out.push_back(static_cast<char>((a << 4) | b));
  }
  if (s.size() % 2 == 1) {
    // An invalid character is the earlier problem than the odd length.
    if (HexVal(static_cast<unsigned char>(s[j - 1])) < 0)
      return {out, InvalidHexByte(static_cast<unsigned char>(s[j - 1]))};
    return {out, Error::New("encoding/hex: odd length hex string")};
  }
  return {out, Error()};
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kB64[(v >> k) & 0x3f]);
  }
  if (size_t rest = data.size() - i; rest > 0) {
    // One or two bytes are left: "Hi" gives v = 0x486900, sextets 18, 6 and 36, so "SGk=".
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(kB64[(v >> 18) & 0x3f]);
    out.push_back(kB64[(v >> 12) & 0x3f]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

std::pair<std::string, Error> Base64Decode(std::string_view src) {
  const auto& map = B64Map();
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  // One quantum of four characters at a time, as Go's decoder reads them.
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    Error err;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return {out, Error()};
        // The input ended inside a quantum: for "QUI" both si and j are 3, so offset 0, the
        // quantum's start, is reported.
        return {out, Corrupt(si - static_cast<size_t>(j))};
      }
      unsigned char in = static_cast<unsigned char>(src[si++]);
      if (map[in] != 0xff) {
        dbuf[j] = map[in];
        continue;
      }
      if (IsNewline(static_cast<char>(in))) {
        // Cancels the loop's ++j so that the next character fills the same slot.
        --j;
        continue;
      }
      if (in != '=') return {out, Corrupt(si - 1)};
      if (j < 2) return {out, Corrupt(si - 1)};
      if (j == 2) {
        // "==" is needed; the first "=" is read already.
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return {out, Corrupt(src.size())};
        if (src[si] != '=') return {out, Corrupt(si - 1)};
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // Anything after the padding is an error, but this quantum's bytes are still appended below:
      // "QQ==A" returns "A" with offset 4.
      if (si < src.size()) err = Corrupt(si);
      dlen = j;
      break;
    }
    uint32_t v = static_cast<uint32_t>(dbuf[0]) << 18 | static_cast<uint32_t>(dbuf[1]) << 12 |
                 static_cast<uint32_t>(dbuf[2]) << 6 | dbuf[3];
    // A quantum yields dlen - 1 bytes. Leftover low bits are dropped, so "QR==" gives the same "A"
    // as "QQ==".
    if (dlen >= 2) out.push_back(static_cast<char>(v >> 16));
    if (dlen >= 3) out.push_back(static_cast<char>(v >> 8));
    if (dlen >= 4) out.push_back(static_cast<char>(v));
    if (err) return {out, err};
  }
  return {out, Error()};
}

}  // namespace kelt::encoding
