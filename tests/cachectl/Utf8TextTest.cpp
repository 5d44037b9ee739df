// Names from outside made valid UTF-8 for the reports: each ill-formed sequence becomes one U+FFFD.
#include <gtest/gtest.h>

#include "Utf8Text.h"

namespace {

TEST(ValidUtf8, ReplacesEachIllFormedSequenceOnce) {
  // R is U+FFFD encoded in UTF-8. A truncated prefix such as E2 82 becomes one R, while C0 AF
  // becomes two, because C0 can never begin a valid sequence.
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    const char *Name;
    std::string In, Out;
  } Cases[] = {
      {"ASCII", "examples/dump.json", "examples/dump.json"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a stray byte", "a\xFF" "b", "a" + R + "b"},
      {"a continuation byte alone", "\x80", R},
      {"a truncated sequence at the end", "a\xE2\x82", "a" + R},
      {"a truncated sequence before ASCII", "\xF0\x9F" "a", R + "a"},
      {"an overlong '/'", "\xC0\xAF", R + R},
      {"an overlong three-byte form", "\xE0\x80\xAF", R + R + R},
      {"a surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"NUL and controls stay (JSON escapes them)", std::string("a\0\x01", 3), std::string("a\0\x01", 3)},
  };
  // The case name is printed with any mismatch, since several cases differ only in bytes that do
  // not print.
  for (const auto &C : Cases) EXPECT_EQ(cachectl::ValidUtf8(C.In), C.Out) << C.Name;
}

}  // namespace
