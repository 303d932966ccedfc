// How a source's URL is shown in messages and listings: never with its password; and which URLs
// can be registered at all.
#include <gtest/gtest.h>

#include "app/net/source_url.h"

namespace testing_support {
namespace {

using app::net::url_for_display;

TEST(UrlForDisplay, MasksThePasswordAndKeepsTheRest) {
  struct Case {
    std::string url, shown, host;
  };
  for (const Case& c : std::vector<Case>{
           {"http://192.168.1.50:8080/shot.jpg", "http://192.168.1.50:8080/shot.jpg",
            "192.168.1.50:8080"},
           {"http://admin:s3cret@10.0.0.9/cgi-bin/snap?chn=1",
            "http://admin:***@10.0.0.9/cgi-bin/snap?chn=1", "10.0.0.9"},
           {"rtsp://admin:p%40ss:w@10.0.0.9:554/stream1",
            "rtsp://admin:***@10.0.0.9:554/stream1", "10.0.0.9:554"},
           {"https://viewer@cam.local/snap.jpg", "https://viewer@cam.local/snap.jpg", "cam.local"},
           {"https://cam.local:8443/snap.jpg#insecure", "https://cam.local:8443/snap.jpg#insecure",
            "cam.local:8443"},
           {"http://[::1]:81/a", "http://[::1]:81/a", "[::1]:81"},
           {"http://10.0.0.9/snapshot.cgi?user=admin&PWD=s3cret&chn=1",
            "http://10.0.0.9/snapshot.cgi?user=admin&PWD=***&chn=1", "10.0.0.9"},
           {"http://u:pw@10.0.0.9/a?password=x#pwd=y", "http://u:***@10.0.0.9/a?password=***#pwd=y",
            "10.0.0.9"},
           {"HTTP://10.0.0.2:8080/shot.jpg", "HTTP://10.0.0.2:8080/shot.jpg", "10.0.0.2:8080"},
           // Not parsable as a URL: shown as given, the password masked all the same.
           {"http://us er:pw@host with space/x", "http://us er:***@host with space/x", ""},
       }) {
    EXPECT_EQ(url_for_display(c.url), c.shown) << c.url;
    EXPECT_EQ(url_for_display(c.url, true), c.host) << c.url;
  }
}

TEST(SourceUrl, SchemeHostAndPortAreCheckedAtOnce) {
  const std::string forms = "; accepted forms: " + std::string(app::net::kAcceptedUrlForms);
  struct Case {
    std::string url, problem;
  };
  for (const Case& c : std::vector<Case>{
           {"ftp://a/", "the URL must start with http://, https://, rtsp:// or rtsps://" + forms},
           {"192.168.1.50/shot.jpg", "the URL must start with http://, https://, rtsp:// or rtsps://" + forms},
           {"rtmp://cam/live", "the URL must start with http://, https://, rtsp:// or rtsps://" + forms},
           {"http://", "the URL names no host"},
           {"rtsp:///stream1", "the URL names no host"},
           {"http://:8080/shot.jpg", "the URL names no host"},
           {"http://cam:99999/shot.jpg", "the port in the URL must be a number from 1 to 65535" + forms},
           {"rtsp://cam:port/stream1", "the port in the URL must be a number from 1 to 65535" + forms},
           {"http://cam:0/shot.jpg", "the port in the URL must be a number from 1 to 65535" + forms},
           {"http://a b/", "the URL must not contain spaces or control characters"},
           {"rtsp://admin:p@ss@10.0.0.9/stream1",
            "the URL has more than one @ before its host: write an @ inside the user name or "
            "password as %40, e.g. rtsp://admin:p%40ss@192.168.1.60/stream1"},
       }) {
    EXPECT_EQ(app::net::source_url_problem(c.url).value_or("accepted"), c.problem) << c.url;
  }

  struct Good {
    std::string url, fetched;
    app::net::SourceProtocol protocol;
    bool insecure;
  };
  using app::net::SourceProtocol;
  for (const Good& g : std::vector<Good>{
           {"http://192.168.1.50:8080/shot.jpg", "http://192.168.1.50:8080/shot.jpg", SourceProtocol::kHttp, false},
           {"HTTPS://cam.local/snap", "HTTPS://cam.local/snap", SourceProtocol::kHttp, false},
           {"https://cam.local/snap#insecure", "https://cam.local/snap", SourceProtocol::kHttp, true},
           {"https://cam.local/snap#top", "https://cam.local/snap#top", SourceProtocol::kHttp, false},
           {"rtsp://admin:pw@10.0.0.9:554/stream1", "rtsp://admin:pw@10.0.0.9:554/stream1", SourceProtocol::kRtsp, false},
           {"rtsps://[fd00::9]/live#insecure", "rtsps://[fd00::9]/live", SourceProtocol::kRtsp, true},
       }) {
    auto target = app::net::source_target(g.url);
    ASSERT_TRUE(std::holds_alternative<app::net::SourceTarget>(target))
        << g.url << ": " << std::get<std::string>(target);
    const auto& t = std::get<app::net::SourceTarget>(target);
    EXPECT_EQ(t.url, g.fetched) << g.url;
    EXPECT_EQ(t.protocol, g.protocol) << g.url;
    EXPECT_EQ(t.insecure, g.insecure) << g.url;
  }
}

}  // namespace
}  // namespace testing_support
