#include "http/content_disposition.hpp"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(ContentDisposition, Value) {
  struct Case {
    bool is_inline;
    std::string name;
    const char* value;
  } cases[] = {
      {true, "tessel.js", "inline; filename=\"tessel.js\""},
      {false, "data.bin", "attachment; filename=\"data.bin\""},
      // Line breaks and the other vertical spacing cannot end the header line.
      {true, "a\nb\vc\fd\re.txt", "inline; filename=\"a%0Ab%0Bc%0Cd%0De.txt\""},
      // Quote and backslash are escaped inside the quoted string.
      {true, "say \"hi\\\".txt", "inline; filename=\"say \\\"hi\\\\\\\".txt\""},
      // A non-ASCII name also gets the UTF-8 form, percent-encoded beyond attr-char.
      {true, "caf\xc3\xa9 menu.txt",
       "inline; filename=\"caf\xc3\xa9 menu.txt\"; filename*=UTF-8''caf%C3%A9%20menu.txt"},
      {false, "\xe2\x82\xac'(1);.bin",
       "attachment; filename=\"\xe2\x82\xac'(1);.bin\"; filename*=UTF-8''%E2%82%AC%27%281%29%3B.bin"},
      // Tab and other ASCII punctuation stay as they are in the plain form.
      {true, "a\tb~c!.txt", "inline; filename=\"a\tb~c!.txt\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_content_disposition(out, c.is_inline, c.name);
    EXPECT_EQ(out, c.value) << c.name;
  }
}

}  // namespace
}  // namespace tessel
