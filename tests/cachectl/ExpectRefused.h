// The shape of cachectl's error tests: each text of a table must be refused with words of its own.
#ifndef EXPECT_REFUSED_H_
#define EXPECT_REFUSED_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

#include "InputText.h"

// Each text of Cases must make Parse throw an InputError whose message holds the case's words.
template <typename Text, size_t N, typename Parser>
void ExpectRefused(const std::pair<Text, const char *> (&Cases)[N], Parser Parse) {
  for (const auto &[Input, Mentions] : Cases) {
    try {
      Parse(Input);
      ADD_FAILURE() << Input << " was accepted";
    } catch (const cachectl::InputError &Error) {
      EXPECT_NE(std::string(Error.what()).find(Mentions), std::string::npos) << Input << ": " << Error.what();
    }
  }
}

#endif  // EXPECT_REFUSED_H_
