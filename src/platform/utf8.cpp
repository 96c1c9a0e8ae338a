/*
 * Decodes one UTF-8 sequence at a time by checking the lead byte and narrowing the range allowed
 * for the second byte. Validation and lossy conversion both loop over that decoder, advancing by
 * each returned length.
 */
#include "platform/utf8.hpp"

namespace merl {

std::size_t decode_utf8(std::string_view s, char32_t& cp, bool& ok, Surrogates surrogates) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  ok = false;
  if (c0 < 0x80) {
    cp = c0;
    ok = true;
    return 1;
  }
  std::size_t need = 0;
  // Only the second byte is held to lo..hi; later bytes take the plain continuation range.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
  } else if (c0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((c0 >= 0xE1 && c0 <= 0xEC) || c0 == 0xEE || c0 == 0xEF) {
    need = 2;
  } else if (c0 == 0xED) {
    need = 2, hi = surrogates == Surrogates::Accept ? 0xBF : 0x9F;
  } else if (c0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c0 >= 0xF1 && c0 <= 0xF3) {
    need = 3;
  } else if (c0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 and above start no sequence, so each counts as one
    // ill-formed byte.
    return 1;
  }
  // Keeps the lead byte's payload bits: need 1, 2 and 3 mask with 0x1F, 0x0F and 0x07. For E0 A0
  // 80, value goes 0x0, then 0x20, then 0x800.
  char32_t value = c0 & (0x3F >> need);
  for (std::size_t i = 1; i <= need; ++i) {
    // A truncated sequence reports the i bytes seen as one ill-formed prefix.
    if (i >= s.size()) return i;
    const unsigned char c = b(i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) return i;
    value = (value << 6) | (c & 0x3F);
  }
  cp = value;
  ok = true;
  return need + 1;
}

void append_utf8(std::string& out, char32_t cp) {
  const auto byte = [&](char32_t value) { out.push_back(static_cast<char>(value)); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xC0 | (cp >> 6));
    byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | (cp >> 12));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else {
    byte(0xF0 | (cp >> 18));
    byte(0x80 | ((cp >> 12) & 0x3F));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    char32_t cp = 0;
    bool ok = false;
    const std::size_t n = decode_utf8(bytes, cp, ok);
    if (!ok) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t cp = 0;
    bool ok = false;
    const std::size_t n = decode_utf8(bytes, cp, ok);
    if (ok) {
      out.append(bytes.substr(0, n));
    } else {
      // One U+FFFD per ill-formed prefix, since n spans the whole prefix.
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace merl
