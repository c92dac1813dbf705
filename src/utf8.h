// UTF-8 decoding, one code point at a time.
#ifndef WEXIL_UTF8_H_
#define WEXIL_UTF8_H_

#include <cstddef>
#include <string_view>

namespace wexil {

// Decodes the code point that starts at s[i] into *cp and returns its length in bytes, or 0
// when the bytes there are no valid UTF-8 (a stray or truncated sequence, an overlong form, a
// surrogate, or a value beyond U+10FFFF).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp);

}  // namespace wexil

#endif  // WEXIL_UTF8_H_
