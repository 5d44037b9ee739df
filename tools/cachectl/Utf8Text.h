// Text from outside (file names, mostly) as reports can carry it: JSON strings and XML text must
// be UTF-8, and a file name on Linux is any bytes but '/' and NUL.
#ifndef CACHECTL_UTF8_TEXT_H_
#define CACHECTL_UTF8_TEXT_H_

#include <string>
#include <string_view>

namespace cachectl {

// Text with each ill-formed UTF-8 sequence (each maximal part of one that cannot be completed,
// as Unicode recommends: a stray byte, a truncated, overlong or surrogate sequence) replaced by
// U+FFFD, the replacement character. Well-formed text comes back unchanged.
std::string ValidUtf8(std::string_view Text);

}  // namespace cachectl

#endif  // CACHECTL_UTF8_TEXT_H_
