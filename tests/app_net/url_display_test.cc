// How a source's URL is shown in messages and listings: never with its credentials.
#include <gtest/gtest.h>

#include "app/net/http_fetch.h"

namespace testing_support {
namespace {

using app::net::url_for_display;

TEST(UrlForDisplay, DropsUserAndPassword) {
  struct Case {
    std::string url, shown, host;
  };
  for (const Case& c : std::vector<Case>{
           {"http://192.168.1.50:8080/shot.jpg", "http://192.168.1.50:8080/shot.jpg",
            "192.168.1.50:8080"},
           {"http://admin:s3cret@10.0.0.9/cgi-bin/snap?chn=1", "http://10.0.0.9/cgi-bin/snap?chn=1",
            "10.0.0.9"},
           {"https://viewer@cam.local/snap.jpg", "https://cam.local/snap.jpg", "cam.local"},
           {"http://[::1]:81/a", "http://[::1]:81/a", "[::1]:81"},
           // Not parsable as a URL: shown as given, less anything before an "@" in its host part.
           {"http://us er:pw@host with space/x", "http://host with space/x", ""},
       }) {
    EXPECT_EQ(url_for_display(c.url), c.shown) << c.url;
    EXPECT_EQ(url_for_display(c.url, true), c.host) << c.url;
  }
}

}  // namespace
}  // namespace testing_support
