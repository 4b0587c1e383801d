// ctest-labels: storage delivery
#include <gtest/gtest.h>

#include "public_address/address.h"

namespace {

using vellano::public_address::normalize_public_download_base;

struct Case {
  const char* input;
  const char* expected;
};

TEST(NormalizePublicDownloadBase, Table) {
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" /// ", ""},
      {"https://abc.trycloudflare.com", "https://abc.trycloudflare.com"},
      {"  https://abc.trycloudflare.com/download/tok123/  ", "https://abc.trycloudflare.com"},
      {"https://abc.example/some/path?q=1#frag", "https://abc.example"},
      {"HTTPS://Abc.Example.COM/", "https://abc.example.com"},
      {"http://host.example:80/x", "http://host.example"},
      {"https://host.example:443", "https://host.example"},
      {"http://host.example:443", "http://host.example:443"},
      {"https://host.example:80", "https://host.example:80"},
      {"http://bore.pub:41234/download/x", "http://bore.pub:41234"},
      {"http://host.example:0080", "http://host.example"},
      {"http://host.example:/x", "http://host.example"},
      {"https://user:pa55@host.example/x", "https://host.example"},
      {"http://[::1]:19847/download/abc", "http://[::1]:19847"},
      {"http://[2001:DB8::1]/", "http://[2001:db8::1]"},
      {"http://[::1]:80", "http://[::1]"},
      {"\xE2\x80\x83https://h.example/\xC2\xA0", "https://h.example"},
      // Not URLs with a host: the text before "/download/", or the trimmed text.
      {"host.example/download/tok/more", "host.example"},
      {"host.example///download/tok", "host.example"},
      {"/download/tok", ""},
      {"http://host.example:99999/download/tok", "http://host.example:99999"},
      {"http://host.example:8o/download/tok", "http://host.example:8o"},
      {"http:///download/tok", "http:"},
      {"just some text/", "just some text"},
      {"x/download", "x/download"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_public_download_base(c.input), c.expected) << "input: \"" << c.input << "\"";
  }
}

}  // namespace
