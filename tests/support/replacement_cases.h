// Ill-formed UTF-8 and the text it decodes to with one U+FFFD per maximal
// ill-formed part, as Python's bytes.decode("utf-8", "replace") and the
// browsers decode it. The expected texts were written by /usr/bin/python3 when
// the cases were made; every place that turns bytes into text checks them.
#pragma once

#include <string>
#include <vector>

namespace vk::test {

struct ReplacementCase {
  const char* name;
  std::string bytes;
  std::string text;  // the decoded text, as UTF-8
};

inline const std::vector<ReplacementCase>& replacement_cases() {
  static const std::vector<ReplacementCase> cases = {
      {"Latin-1 e acute", "caf\xE9", "caf\xEF\xBF\xBD"},
      {"overlong three bytes", "\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong two bytes", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"C1 lead", "\xC1\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"lead F5", "\xF5\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"five-byte form", "\xF8\x88\x80\x80\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut four-byte at the end", "\xF0\x9F\x8F", "\xEF\xBF\xBD"},
      {"cut three-byte at the end", "\xE2\x82", "\xEF\xBF\xBD"},
      {"cut, ASCII, cut", "\xE2\x82x\xE2", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"cut four-byte then ASCII",
       "\xF0\x90\x80"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"lone continuation bytes", "\x80\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"good then lone lead", "\xC3\xA9\xC3", "\xC3\xA9\xEF\xBF\xBD"},
      {"never in UTF-8", "\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut by the next lead byte", "\xF1\x80\x80\xE1\x80\xC2\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xC2\x80"},
      {"Unicode's own example",
       "a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\xEF\xBF\xBD\xEF\xBF\xBD"
       "d"},
      {"E0 needs A0 or more", "\xE0\x9F\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ED refuses A0 or more", "\xED\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"F0 needs 90 or more", "\xF0\x8F\xBF\xBF",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"F4 refuses 90 or more", "\xF4\xBF\xBF\xBF",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"edges that are well-formed", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBD\xC2\x80",
       "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBD\xC2\x80"},
      {"empty", "", ""},
  };
  return cases;
}

}  // namespace vk::test
