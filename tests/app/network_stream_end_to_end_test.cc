// The real client through the real service to cameras of the tests on 127.0.0.1 that speak what
// people's cameras speak: MJPEG streams that never end, PNG snapshots, HTTPS with a self-signed
// certificate, RTSP (H.264, H.265, MJPEG) with and without a password. The picture that comes
// back is decoded and its colour checked; every failure names the source and its reason, shows
// no password, and leaves no descriptor or thread behind in the service.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "client_fixture.h"
#include "fixture_process.h"
#include "raw_http.h"

namespace service_test {
namespace {

using testing_support::FixtureProcess;
using namespace std::chrono_literals;

// The colour of every fixture's pictures, and how far a lossy codec may move it.
constexpr int kRed = 0x20, kGreen = 0x60, kBlue = 0xC0;
constexpr int kTolerance = 14;

std::size_t entries(const std::string& folder) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(folder, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// The inodes of the service's TCP connections to `port` on 127.0.0.1.
std::set<std::string> connections_to(pid_t pid, int port) {
  std::set<std::string> sockets;
  std::error_code error;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = std::filesystem::directory_iterator(fds, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
    if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> found;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char remote_port[8];
  std::snprintf(remote_port, sizeof remote_port, "%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (remote == std::string("0100007F:") + remote_port && state == "01" && sockets.contains(inode)) {
      found.insert(inode);
    }
  }
  return found;
}

class NetworkStreams : public ClientTest {
 protected:
  NetworkStreams() { service_args = {"--camera-timeout", "3"}; }

  // Snaps `source` into `file`; the picture, checked for the fixtures' colour.
  app::Image snap_picture(const std::string& source, const std::string& file,
                          const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"snap", "--device", "net:" + source, "--out", file};
    args.insert(args.end(), more.begin(), more.end());
    auto r = tirvane(args);
    EXPECT_EQ(r.exit_status, 0) << source << ": " << r.err;
    if (r.exit_status != 0) return {};
    app::Image image = picture(file);
    if (image.pixels.empty()) return image;
    const std::uint8_t* centre = image.pixels.data() +
                                 static_cast<std::size_t>(image.height / 2) * image.stride +
                                 3 * static_cast<std::size_t>(image.width / 2);
    EXPECT_NEAR(centre[0], kRed, kTolerance) << source;
    EXPECT_NEAR(centre[1], kGreen, kTolerance) << source;
    EXPECT_NEAR(centre[2], kBlue, kTolerance) << source;
    return image;
  }

  void add(const std::string& name, const std::string& url) {
    auto r = tirvane({"add-source", name, url});
    ASSERT_EQ(r.exit_status, 0) << name << ": " << r.err;
  }

  // The client's error line for a snap of `source`, which must fail.
  std::string snap_error(const std::string& source) {
    auto r = tirvane({"snap", "--device", "net:" + source, "--out", "failed.jpg"});
    EXPECT_EQ(r.exit_status, 1) << source;
    EXPECT_FALSE(exists("failed.jpg")) << source;
    return r.err;
  }

  std::size_t descriptors() const { return entries("/proc/" + std::to_string(service->pid()) + "/fd"); }
  std::size_t threads() const { return entries("/proc/" + std::to_string(service->pid()) + "/task"); }

  // The service's descriptors and threads once the connection of the last request is gone:
  // the same count twice, a moment apart.
  std::pair<std::size_t, std::size_t> settled_counts() const {
    std::pair<std::size_t, std::size_t> last{descriptors(), threads()};
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      const std::pair<std::size_t, std::size_t> now{descriptors(), threads()};
      if (now == last) return now;
      last = now;
    }
    return last;
  }

  // Waits (at most `limit`) until the service holds no more descriptors and threads than the
  // counts given; true when it does.
  bool settles_to(std::size_t fds, std::size_t tasks, std::chrono::seconds limit) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      if (descriptors() <= fds && threads() <= tasks) return true;
      std::this_thread::sleep_for(100ms);
    }
    return descriptors() <= fds && threads() <= tasks;
  }
};

TEST_F(NetworkStreams, MjpegStreamsAndPngSnapshotsComeBackAsJpegsOfTheirPicture) {
  FixtureProcess camera("http_camera.py");
  ASSERT_TRUE(camera.started()) << camera.output();
  const std::string base = "http://127.0.0.1:" + camera.port_text();
  add("video", base + "/video");
  add("bare", base + "/video-bare");
  add("png", base + "/shot.png");
  add("jpeg", base + "/shot.jpg");
  for (const std::string source : {"video", "bare", "png", "jpeg"}) {
    const app::Image natural = snap_picture(source, source + ".jpg");
    EXPECT_EQ(natural.width, 320) << source;
    EXPECT_EQ(natural.height, 240) << source;
    const app::Image small = snap_picture(source, source + "-small.jpg", {"--size", "160x120"});
    EXPECT_EQ(small.width, 160) << source;
    EXPECT_EQ(small.height, 120) << source;
  }
}

TEST_F(NetworkStreams, RtspStreamsGiveTheirPictureAndABurstReusesOneSession) {
  FixtureProcess camera("rtsp_camera.py");
  ASSERT_TRUE(camera.started()) << camera.output();
  const std::string base = "rtsp://127.0.0.1:" + camera.port_text();
  add("h264", base + "/h264");
  add("h265", base + "/h265");
  add("mjpeg", base + "/mjpeg");
  // The baseline, taken after a snap of the test camera so the service's own pools are warm.
  ASSERT_EQ(tirvane({"snap", "--device", "test", "--out", "warm.jpg"}).exit_status, 0);
  const auto [fds, tasks] = settled_counts();

  for (const std::string source : {"h264", "h265", "mjpeg"}) {
    const app::Image image = snap_picture(source, source + ".jpg");
    EXPECT_EQ(image.width, 320) << source;
    EXPECT_EQ(image.height, 240) << source;
  }
  // Fitted inside the asked box with its aspect kept, never enlarged.
  const app::Image scaled = snap_picture("h264", "scaled.jpg", {"--size", "160x160"});
  EXPECT_EQ(scaled.width, 160);
  EXPECT_EQ(scaled.height, 120);
  const app::Image kept = snap_picture("h264", "kept.jpg", {"--size", "640x480"});
  EXPECT_EQ(kept.width, 320);
  EXPECT_EQ(kept.height, 240);

  // Snaps in a burst read from the connection the first one opened.
  const std::set<std::string> session = connections_to(service->pid(), camera.port());
  EXPECT_EQ(session.size(), 3u) << "one open session per source";
  for (int i = 0; i < 3; ++i) snap_picture("h264", "burst" + std::to_string(i) + ".jpg");
  EXPECT_EQ(connections_to(service->pid(), camera.port()), session);

  // Unused for a few seconds, every session closes by itself, its reader thread with it.
  EXPECT_TRUE(settles_to(fds, tasks, 15s))
      << "descriptors " << descriptors() << " (were " << fds << "), threads " << threads()
      << " (were " << tasks << ")";
  EXPECT_TRUE(connections_to(service->pid(), camera.port()).empty());
  snap_picture("h264", "again.jpg");
}

TEST_F(NetworkStreams, EveryFailureIsPromptNamesTheSourceAndLeavesNothingBehind) {
  FixtureProcess http("http_camera.py");
  ASSERT_TRUE(http.started()) << http.output();
  FixtureProcess rtsp("rtsp_camera.py", {"--user", "admin", "--password", "s3cret"});
  ASSERT_TRUE(rtsp.started()) << rtsp.output();
  const std::string h = "http://127.0.0.1:" + http.port_text();
  const std::string r = "rtsp://127.0.0.1:" + rtsp.port_text();
  const std::string closed = "rtsp://127.0.0.1:" + std::to_string(testing_support::unused_port());
  const std::string rp = "rtsp://admin:***@127.0.0.1:" + rtsp.port_text();
  struct Case {
    std::string name, url, error;
  };
  const std::vector<Case> cases{
      {"stall", h + "/stall",
       "net:stall at " + h + "/stall timed out after 3 s before the first picture of its video "
       "stream was complete"},
      {"refused", closed + "/h264", "net:refused at " + closed + "/h264 is unreachable: connection refused"},
      {"nopath", "rtsp://admin:s3cret@127.0.0.1:" + rtsp.port_text() + "/nothing",
       "net:nopath at " + rp + "/nothing has no stream at this path (RTSP status 404)"},
      {"wrongpw", "rtsp://admin:guess@127.0.0.1:" + rtsp.port_text() + "/h264",
       "net:wrongpw at " + rp + "/h264 refused the user name and password in its URL (RTSP status 401)"},
      {"nopw", r + "/h264",
       "net:nopw at " + r + "/h264 asks for a user name and password (RTSP status 401): register its "
       "URL as rtsp://USER:PASSWORD@HOST/PATH"},
      {"nokey", "rtsp://admin:s3cret@127.0.0.1:" + rtsp.port_text() + "/h264-no-key",
       "net:nokey at " + rp + "/h264-no-key sent no key frame within 3 s"},
  };
  for (const Case& c : cases) add(c.name, c.url);
  ASSERT_EQ(tirvane({"snap", "--device", "test", "--out", "warm.jpg"}).exit_status, 0);
  const auto [fds, tasks] = settled_counts();

  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(snap_error(c.name), "error: " + c.error + "\n") << c.name;
    }
  }
  EXPECT_NE(service->log().find("GET /api/frame.jpg?_=&device=net:nokey 504 "), std::string::npos)
      << service->log();
  EXPECT_NE(service->log().find("GET /api/frame.jpg?_=&device=net:wrongpw 502 "), std::string::npos);

  // Healthy, and back to where it was: the failed streams hold nothing.
  EXPECT_EQ(get(service->port(), "/api/health").status, 200);
  EXPECT_TRUE(settles_to(fds, tasks, 15s))
      << "descriptors " << descriptors() << " (were " << fds << "), threads " << threads()
      << " (were " << tasks << ")";

  // The right password works on the very same camera.
  add("good", "rtsp://admin:s3cret@127.0.0.1:" + rtsp.port_text() + "/h264");
  snap_picture("good", "good.jpg");
  EXPECT_EQ(service->log().find("s3cret"), std::string::npos) << service->log();
  EXPECT_EQ(service->log().find("guess"), std::string::npos) << service->log();
}

TEST_F(NetworkStreams, PasswordsAreKeptButNeverShown) {
  FixtureProcess rtsp("rtsp_camera.py", {"--user", "admin", "--password", "s3cret"});
  ASSERT_TRUE(rtsp.started()) << rtsp.output();
  const std::string port = rtsp.port_text();
  auto added = tirvane({"add-source", "door", "rtsp://admin:s3cret@127.0.0.1:" + port + "/h264"});
  ASSERT_EQ(added.exit_status, 0) << added.err;
  EXPECT_EQ(added.out, "added \"door\" \xE2\x80\x94 use it with --device net:door\n");
  snap_picture("door", "door.jpg");

  auto listed = tirvane({"sources"});
  EXPECT_EQ(listed.out, "  net:door" + std::string(13, ' ') + "rtsp://admin:***@127.0.0.1:" + port + "/h264\n");
  auto json = tirvane({"sources", "--json"});
  EXPECT_EQ(json.out.find("s3cret"), std::string::npos) << json.out;
  auto devices = tirvane({"devices", "--json"});
  EXPECT_EQ(devices.out.find("s3cret"), std::string::npos) << devices.out;
  auto replaced = post(service->port(), "/api/sources",
                       R"({"name":"door","url":"rtsp://admin:other@127.0.0.1:)" + port + R"(/h264"})");
  EXPECT_EQ(replaced.json()["was"], "rtsp://admin:***@127.0.0.1:" + port + "/h264");
  EXPECT_EQ(replaced.json()["url"], "rtsp://admin:***@127.0.0.1:" + port + "/h264");
  auto removed = tirvane({"forget-source", "door", "--json"});
  EXPECT_EQ(removed.out.find("other"), std::string::npos) << removed.out;
  EXPECT_EQ(service->log().find("s3cret"), std::string::npos) << service->log();

  // Kept in full, for the service alone.
  add("door", "rtsp://admin:s3cret@127.0.0.1:" + port + "/h264");
  const std::string file = config + "/tirvane/sources.json";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("rtsp://admin:s3cret@127.0.0.1:" + port + "/h264"), std::string::npos);
  restart();
  snap_picture("door", "after-restart.jpg");
}

TEST_F(NetworkStreams, ASelfSignedCertificateIsRefusedUntilAllowedForThatSource) {
  const std::string key = config + "/camera.key";
  const std::string cert = config + "/camera.crt";
  auto made = testing_support::run_program(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
       "-days", "1", "-subj", "/CN=127.0.0.1"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  FixtureProcess camera("http_camera.py", {"--tls", cert, key});
  ASSERT_TRUE(camera.started()) << camera.output();
  const std::string url = "https://127.0.0.1:" + camera.port_text() + "/shot.png";

  add("cam", url);
  const std::string refused = snap_error("cam");
  EXPECT_TRUE(refused.starts_with("error: net:cam at " + url +
                                  " has a TLS certificate that cannot be verified (SSL certificate "
                                  "problem: self-signed certificate)"))
      << refused;
  EXPECT_NE(refused.find("register the source again with #insecure at the end of its URL, or "
                         "with \"insecure\": true through the API"),
            std::string::npos)
      << refused;

  // Allowed through the URL the client passes...
  add("cam", url + "#insecure");
  snap_picture("cam", "url.jpg");
  EXPECT_EQ(tirvane({"sources"}).out, "  net:cam" + std::string(14, ' ') + url + "#insecure\n");
  // ...or through the API, for that one source; the others still verify.
  Answer flagged = post(service->port(), "/api/sources",
                        R"({"name":"api","url":")" + url + R"(","insecure":true})");
  ASSERT_EQ(flagged.status, 200) << flagged.body;
  EXPECT_EQ(flagged.json()["insecure"], true);
  snap_picture("api", "api.jpg");
  EXPECT_EQ(get(service->port(), "/api/sources").json()["sources"][1]["insecure"], true);
  add("strict", url);
  EXPECT_TRUE(snap_error("strict").starts_with("error: net:strict at " + url + " has a TLS certificate"));
  restart();
  snap_picture("api", "api-after-restart.jpg");
  EXPECT_EQ(post(service->port(), "/api/sources", R"({"name":"x","url":"https://a/","insecure":"yes"})").status, 400);

  // RTSPS: encrypted, but its certificate cannot be checked, so it too needs the mark.
  FixtureProcess rtsps("rtsp_camera.py", {"--tls", cert, key});
  ASSERT_TRUE(rtsps.started()) << rtsps.output();
  const std::string stream = "rtsps://127.0.0.1:" + rtsps.port_text() + "/h264";
  add("secure", stream);
  EXPECT_EQ(snap_error("secure"),
            "error: net:secure at " + stream + " uses rtsps://, whose certificate this service "
            "cannot verify (the stream is encrypted, but who answers is not checked). If you trust "
            "this camera, register the source again with #insecure at the end of its URL, or with "
            "\"insecure\": true through the API\n");
  add("secure", stream + "#insecure");
  const app::Image image = snap_picture("secure", "rtsps.jpg");
  EXPECT_EQ(image.width, 320);
}

TEST_F(NetworkStreams, AddSourceChecksTheUrlAtOnceAndSaysWhatIsAccepted) {
  const std::string forms =
      "accepted forms: http://HOST[:PORT]/PATH, https://HOST[:PORT]/PATH, rtsp://HOST[:PORT]/PATH or "
      "rtsps://HOST[:PORT]/PATH, with USER:PASSWORD@ before HOST when the camera asks for them (e.g. "
      "http://192.168.1.50:8080/shot.jpg or rtsp://admin:secret@192.168.1.60:554/stream1)";
  struct Case {
    std::string url, error;
  };
  for (const Case& c : std::vector<Case>{
           {"192.168.1.50:8080/shot.jpg", "the URL must start with http://, https://, rtsp:// or rtsps://; " + forms},
           {"rtmp://cam/live", "the URL must start with http://, https://, rtsp:// or rtsps://; " + forms},
           {"rtsp://cam:70000/stream1", "the port in the URL must be a number from 1 to 65535; " + forms},
           {"http:///shot.jpg", "the URL names no host"},
       }) {
    auto r = tirvane({"add-source", "cam", c.url});
    EXPECT_EQ(r.exit_status, 1) << c.url;
    EXPECT_EQ(r.err, "error: " + c.error + "\n") << c.url;
  }
  EXPECT_EQ(tirvane({"sources"}).out,
            "no phone / IP cameras registered\n  add one: tirvane add-source phone http://<phone-ip>:8080/shot.jpg\n");
}

}  // namespace
}  // namespace service_test
