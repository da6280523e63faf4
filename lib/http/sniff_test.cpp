/*
 * Checks DetectContentType against a table of inputs and their expected types, plus the 512-byte
 * cut-off.
 */
#include "lib/http/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvella::http {
namespace {

TEST(SniffTest, StandardTable) {
  // Inputs that hold NUL bytes are built with an explicit length, since a plain string literal
  // would end at the first NUL.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p class=x>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<p" must end the tag name
      {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\x0D\x0A\x1A\x0A rest", "image/png"},
      {"GIF89a....", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("PK\x03\x04zipdata", 11), "application/zip"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"plain words", "text/plain; charset=utf-8"},
      {std::string("bin\x00ary", 7), "application/octet-stream"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42\x00\x00\x00\x00mp42isom",
                   24),
       "video/mp4"},
  };
  // A failing case prints its input. In the check after the loop, the NUL just past 512 letters
  // would make the body binary if it were sniffed.
  for (auto& [data, type] : cases) EXPECT_EQ(DetectContentType(data), type) << data;
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + std::string(1, '\0')),
            "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace orvella::http
