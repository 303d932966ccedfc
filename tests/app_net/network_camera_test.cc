// A network camera fetching its picture from a fake phone on 127.0.0.1: the picture passed on or
// rescaled, and every way the phone can fail, each a 502 that names the source and the reason.
#include "app/net/network_camera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "fake_phone.h"
#include "loopback.h"

namespace testing_support {
namespace {

using app::FrameRequest;
using app::JpegFrame;
using app::net::FetchLimits;
using app::net::NetworkCamera;
using namespace std::chrono_literals;

// Short limits, so the time-out cases stay quick.
FetchLimits test_limits() {
  FetchLimits limits;
  limits.connect_timeout = 300ms;
  limits.total_timeout = 300ms;
  limits.max_bytes = 64 * 1024;
  limits.max_redirects = 2;
  return limits;
}

std::string phone_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/shot.jpg";
}

NetworkCamera phone_at(std::uint16_t port, FetchLimits limits = test_limits()) {
  return NetworkCamera(app::NetworkCameraEntry{"phone", phone_url(port)}, limits);
}

// The Failure of `result`, or a test failure when it succeeded.
template <class T>
app::Failure failure_of(const app::Result<T>& result) {
  if (!app::failed(result)) {
    ADD_FAILURE() << "expected a failure";
    return {app::FailureKind::kInternal, "no failure"};
  }
  return std::get<app::Failure>(result);
}

TEST(NetworkCamera, PassesThePhonesJpegOnUnchanged) {
  const std::string jpeg = test_jpeg(64, 48);
  for (bool length : {true, false}) {
    FakeService phone;
    phone.add(reply(http_answer(200, "image/jpeg", jpeg, length)));
    NetworkCamera camera = phone_at(phone.port());
    app::Result<JpegFrame> frame = camera.capture_jpeg({});
    ASSERT_FALSE(app::failed(frame)) << failure_of(frame).message;
    EXPECT_EQ(std::get<JpegFrame>(frame).bytes, jpeg) << "content-length " << length;
    EXPECT_EQ(std::get<JpegFrame>(frame).width, 64);
    EXPECT_EQ(std::get<JpegFrame>(frame).height, 48);

    ASSERT_EQ(phone.requests().size(), 1u);
    const std::string request = phone.requests()[0];
    EXPECT_TRUE(request.starts_with("GET /shot.jpg HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nAccept: image/jpeg\r\n"), std::string::npos) << request;
  }
}

TEST(NetworkCamera, TakesAJpegWhateverTypeItIsLabelledWith) {
  // Cheap IP cameras label their snapshots in all sorts of ways; the bytes decide.
  const std::string jpeg = test_jpeg(16, 16);
  for (const std::string type : {"application/octet-stream", "", "image/jpg", "text/plain"}) {
    FakeService phone;
    phone.add(reply(http_answer(200, type, jpeg)));
    NetworkCamera camera = phone_at(phone.port());
    app::Result<JpegFrame> frame = camera.capture_jpeg({});
    ASSERT_FALSE(app::failed(frame)) << type << ": " << failure_of(frame).message;
    EXPECT_EQ(std::get<JpegFrame>(frame).bytes, jpeg) << type;
  }
}

TEST(NetworkCamera, FitsThePictureInsideTheAskedBoxNeverStretchedNorEnlarged) {
  struct Case {
    std::optional<int> width, height;
    int expected_width, expected_height;
  };
  const std::string jpeg = test_jpeg(64, 48);
  for (const Case& c : std::vector<Case>{
           {32, 24, 32, 24},
           {100, 10, 13, 10},  // a box of another shape: the picture fits inside, aspect kept
           {10, 100, 10, 8},
           {32, std::nullopt, 32, 24},  // one side given: the other is free
           {std::nullopt, 12, 16, 12},
           {std::nullopt, 1, 1, 1},
           {128, std::nullopt, 64, 48},  // never enlarged
           {200, 200, 64, 48},
           {8, 6, 8, 6},  // the decoder's 1/8 scaling gives the size by itself
           {9, 6, 8, 6},
       }) {
    FakeService phone;
    phone.add(reply(http_answer(200, "image/jpeg", jpeg)));
    NetworkCamera camera = phone_at(phone.port());
    app::Result<JpegFrame> result = camera.capture_jpeg(FrameRequest{c.width, c.height});
    ASSERT_FALSE(app::failed(result)) << failure_of(result).message;
    const JpegFrame& frame = std::get<JpegFrame>(result);
    EXPECT_EQ(frame.width, c.expected_width);
    EXPECT_EQ(frame.height, c.expected_height);
    app::Result<app::Image> decoded = app::decode_jpeg(frame.bytes);
    ASSERT_FALSE(app::failed(decoded));
    const app::Image& image = std::get<app::Image>(decoded);
    EXPECT_EQ(image.width, c.expected_width);
    EXPECT_EQ(image.height, c.expected_height);
    if (image.width >= 8) {
      // Still the same picture: red grows from left to right.
      const std::size_t row = static_cast<std::size_t>(image.height / 2) * image.stride;
      const std::size_t last = 3 * static_cast<std::size_t>(image.width - 1);
      EXPECT_LT(image.pixels[row] + 100, image.pixels[row + last]);
    }
  }
}

TEST(NetworkCamera, APictureDeclaringTooManyPixelsIsRefusedByNameWithoutDecoding) {
  // 40000x40000 declared by a few hundred bytes, and a 4:4:4 progressive one just past the limit.
  const std::string bomb = declaring_size(progressive_jpeg(16, 16), 40000, 40000);
  ASSERT_LT(bomb.size(), 1000u);
  struct Case {
    std::string jpeg;
    std::string size;
  };
  for (const Case& c : std::vector<Case>{{bomb, "40000x40000"},
                                         {declaring_size(test_jpeg(16, 16), 6001, 4000),
                                          "6001x4000"}}) {
    for (bool gray : {false, true}) {
      FakeService phone;
      phone.add(reply(http_answer(200, "image/jpeg", c.jpeg)));
      NetworkCamera camera = phone_at(phone.port());
      const app::Failure failure = gray ? failure_of(camera.capture_gray())
                                        : failure_of(camera.capture_jpeg(FrameRequest{640, 480}));
      EXPECT_EQ(failure.status, 502);
      EXPECT_EQ(failure.message, "net:phone at " + phone_url(phone.port()) + " sent a " + c.size +
                                     " picture, more than the 24-megapixel limit");
    }
  }
}

TEST(NetworkCamera, TheNaturalSizeAskedForIsPassedOnUnchanged) {
  const std::string jpeg = test_jpeg(64, 48);
  FakeService phone;
  phone.add(reply(http_answer(200, "image/jpeg", jpeg)));
  NetworkCamera camera = phone_at(phone.port());
  app::Result<JpegFrame> frame = camera.capture_jpeg(FrameRequest{64, 48});
  ASSERT_FALSE(app::failed(frame)) << failure_of(frame).message;
  EXPECT_EQ(std::get<JpegFrame>(frame).bytes, jpeg);
}

TEST(NetworkCamera, RefusesASizeOutOfRangeWithoutFetching) {
  FakeService phone;
  NetworkCamera camera = phone_at(phone.port());
  for (const FrameRequest& request : std::vector<FrameRequest>{
           {0, 10}, {10, 0}, {-1, std::nullopt}, {std::nullopt, 8193}, {8193, 8193}}) {
    app::Failure failure = failure_of(camera.capture_jpeg(request));
    EXPECT_EQ(failure.status, 400);
    EXPECT_EQ(failure.message, "width and height must be between 1 and 8192");
  }
  EXPECT_TRUE(phone.requests().empty());
}

TEST(NetworkCamera, FollowsRedirectsWithinTheLimit) {
  const std::string jpeg = test_jpeg(20, 10);
  FakeService phone;
  phone.add(reply(redirect_to("/first.jpg")));
  phone.add(reply(redirect_to("http://127.0.0.1:" + phone.port_text() + "/second.jpg")));
  phone.add(reply(http_answer(200, "image/jpeg", jpeg)));
  NetworkCamera camera = phone_at(phone.port());
  app::Result<JpegFrame> frame = camera.capture_jpeg({});
  ASSERT_FALSE(app::failed(frame)) << failure_of(frame).message;
  EXPECT_EQ(std::get<JpegFrame>(frame).bytes, jpeg);
  const std::vector<std::string> requests = phone.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[1].starts_with("GET /first.jpg ")) << requests[1];
  EXPECT_TRUE(requests[2].starts_with("GET /second.jpg ")) << requests[2];
}

TEST(NetworkCamera, AnswersAnAuthenticationChallengeWithTheUrlsCredentials) {
  const std::string jpeg = test_jpeg(16, 16);
  for (const std::string challenge :
       {"Basic realm=\"cam\"", "Digest realm=\"cam\", nonce=\"abc123\", qop=\"auth\""}) {
    FakeService phone;
    phone.add(reply(
        http_answer(401, "text/plain", "who?", true, "WWW-Authenticate: " + challenge + "\r\n")));
    phone.add(reply(http_answer(200, "image/jpeg", jpeg)));
    NetworkCamera camera(app::NetworkCameraEntry{"cam", "http://admin:s3cret@127.0.0.1:" +
                                                            phone.port_text() + "/snap"},
                         test_limits());
    app::Result<JpegFrame> frame = camera.capture_jpeg({});
    ASSERT_FALSE(app::failed(frame)) << challenge << ": " << failure_of(frame).message;
    const std::vector<std::string> requests = phone.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string scheme = challenge.substr(0, challenge.find(' '));
    EXPECT_NE(requests[1].find("\r\nAuthorization: " + scheme + " "), std::string::npos)
        << requests[1];
  }
}

// `answer` in `pieces` pieces 60 ms apart: data keeps coming, but the whole takes longer than
// the total limit.
Reply trickle(const std::string& answer, std::size_t pieces) {
  Reply r;
  r.pause = 60ms;
  const std::size_t step = answer.size() / pieces + 1;
  for (std::size_t at = 0; at < answer.size(); at += step)
    r.pieces.push_back(answer.substr(at, step));
  return r;
}

struct FailureCase {
  std::string name;
  std::vector<Reply> replies;
  std::string reason;  // after "net:phone at <url> "
};

TEST(NetworkCamera, EveryFailureOfThePhoneIsA502NamingSourceAndReason) {
  const std::string jpeg = test_jpeg(16, 16);
  const std::string big(70 * 1024, 'x');  // over the 64 KiB limit of these tests
  const std::string html = "<html><body>Camera settings</body></html>";
  for (const FailureCase& c : std::vector<FailureCase>{
           {"html page",
            {reply(http_answer(200, "text/html; charset=utf-8", html))},
            "answered with text/html rather than a JPEG"},
           {"server error",
            {reply(http_answer(500, "text/plain", "busy"))},
            "answered with HTTP status 500"},
           {"not found",
            {reply(http_answer(404, "image/jpeg", jpeg))},
            "answered with HTTP status 404"},
           {"unchallenged 401",
            {reply(http_answer(401, "text/plain", "no"))},
            "answered with HTTP status 401"},
           {"redirect without a target",
            {reply(http_answer(302, "text/plain", "moved"))},
            "answered with HTTP status 302"},
           {"stall",
            {Reply{{http_answer(200, "image/jpeg", jpeg)}, 600ms}},
            "timed out after 0.3 s"},
           {"trickle past the total limit",
            {trickle(http_answer(200, "image/jpeg", jpeg), 10)},
            "timed out after 0.3 s"},
           {"oversized without length",
            {reply(http_answer(200, "image/jpeg", big, false))},
            "answered with more than the limit of 64 KiB"},
           {"oversized with length",
            {reply(http_answer(200, "image/jpeg", big))},
            "answered with more than the limit of 64 KiB"},
           {"oversized error page",
            {reply(http_answer(500, "text/html", big, false))},
            "answered with more than the limit of 64 KiB"},
           {"redirect to a file",
            {reply(redirect_to("file:///etc/passwd"))},
            "redirected to file:///etc/passwd, which is neither http nor https"},
           {"redirect to ftp",
            {reply(redirect_to("ftp://127.0.0.1/shot.jpg"))},
            "redirected to ftp://127.0.0.1/shot.jpg, which is neither http nor https"},
           {"redirect loop",
            {reply(redirect_to("/a")), reply(redirect_to("/b")), reply(redirect_to("/c"))},
            "redirected more than 2 times"},
           {"not a jpeg",
            {reply(http_answer(200, "image/jpeg", "RIFF....AVI "))},
            "answered with 12 bytes that are not a JPEG"},
           {"a still that does not decode",
            {reply(http_answer(200, "image/gif", "GIF89a......"))},
            "answered with a GIF picture that does not decode (invalid data found when "
            "processing input)"},
           {"only a jpeg marker",
            {reply(http_answer(200, "image/jpeg", "\xFF\xD8\xFF\xE0 junk"))},
            "answered with 9 bytes that are not a JPEG"},
           {"empty body",
            {reply(http_answer(200, "image/jpeg", ""))},
            "answered with an empty body rather than a JPEG"},
           {"video stream that ends inside its first part",
            {reply(http_answer(200, "multipart/x-mixed-replace; boundary=frame",
                               "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 9000\r\n\r\n" + jpeg, false))},
            "ended its video stream before its first picture was complete"},
           {"video stream whose first part is too large",
            {reply(http_answer(200, "multipart/x-mixed-replace; boundary=frame",
                               "--frame\r\n\r\n" + big, false))},
            "answered with more than the limit of 64 KiB"},
           {"closed without a word", {Reply{}}, "closed the connection without answering"},
           {"body cut short",
            {reply("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + jpeg.substr(0, 100))},
            "broke off its answer before the end"},
           {"not http",
            {reply("SSH-2.0-OpenSSH_9.2\r\n")},
            "answered with something that is not HTTP"},
       }) {
    FakeService phone;
    for (const Reply& r : c.replies) phone.add(r);
    NetworkCamera camera = phone_at(phone.port());
    app::Failure failure = failure_of(camera.capture_jpeg({}));
    EXPECT_EQ(failure.status, 502) << c.name;
    EXPECT_EQ(failure.message, "net:phone at " + phone_url(phone.port()) + " " + c.reason)
        << c.name;
  }
}

TEST(NetworkCamera, TheSizeLimitAdmitsABodyOfExactlyThatSize) {
  const std::string jpeg = test_jpeg(32, 32);
  for (bool length : {true, false}) {
    for (std::size_t limit : {jpeg.size(), jpeg.size() - 1}) {
      FakeService phone;
      phone.add(reply(http_answer(200, "image/jpeg", jpeg, length)));
      FetchLimits limits = test_limits();
      limits.max_bytes = limit;
      NetworkCamera camera = phone_at(phone.port(), limits);
      app::Result<JpegFrame> frame = camera.capture_jpeg({});
      EXPECT_EQ(app::failed(frame), limit < jpeg.size())
          << "limit " << limit << " of " << jpeg.size() << ", content-length " << length;
    }
  }
}

TEST(NetworkCamera, AnUnreachablePhoneIsA502) {
  const std::uint16_t port = unused_port();
  NetworkCamera camera = phone_at(port);
  app::Failure failure = failure_of(camera.capture_jpeg({}));
  EXPECT_EQ(failure.status, 502);
  EXPECT_EQ(failure.message,
            "net:phone at " + phone_url(port) + " is unreachable: connection refused");
}

// A listener whose queue of pending connections is full and never served: a further connection
// attempt gets no reply to its SYN, as with a phone that has left the network.
class BlackHole {
 public:
  BlackHole() {
    const LoopbackListener listener = listen_on_loopback(0);
    listener_ = listener.fd;
    port_ = listener.port;
    const sockaddr_in address = loopback_address(port_);
    for (int& filler : fillers_) {
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
  }
  ~BlackHole() {
    for (int filler : fillers_) ::close(filler);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int fillers_[2] = {-1, -1};
  std::uint16_t port_ = 0;
};

TEST(NetworkCamera, APhoneThatNeverAcceptsTimesOutOnTheConnectLimit) {
  BlackHole hole;
  FetchLimits limits = test_limits();
  limits.connect_timeout = 200ms;
  limits.total_timeout = 5s;
  NetworkCamera camera = phone_at(hole.port(), limits);
  app::Failure failure = failure_of(camera.capture_jpeg({}));
  EXPECT_EQ(failure.status, 502);
  EXPECT_EQ(failure.message, "net:phone at " + phone_url(hole.port()) +
                                 " is unreachable: no connection within 0.2 s");
}

TEST(NetworkCamera, MessagesNeverShowTheUrlsCredentials) {
  FakeService phone;
  phone.add(reply(http_answer(500, "text/plain", "busy")));
  NetworkCamera camera(app::NetworkCameraEntry{"cam", "http://admin:s3cret@127.0.0.1:" +
                                                          phone.port_text() + "/snap"},
                       test_limits());
  app::Failure failure = failure_of(camera.capture_jpeg({}));
  EXPECT_EQ(failure.message, "net:cam at http://admin:***@127.0.0.1:" + phone.port_text() +
                                 "/snap answered with HTTP status 500");
}

TEST(NetworkCamera, AUrlThatIsNotHttpIsRefusedBeforeAnyFetch) {
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "127.0.0.1/shot.jpg"}) {
    NetworkCamera camera(app::NetworkCameraEntry{"phone", url}, test_limits());
    app::Failure failure = failure_of(camera.capture_jpeg({}));
    EXPECT_EQ(failure.status, 502);
    EXPECT_TRUE(failure.message.starts_with("net:phone at ")) << failure.message;
    EXPECT_NE(failure.message.find(" has a URL it cannot use: the URL must start with http://, "
                                   "https://, rtsp:// or rtsps://; accepted forms: "),
              std::string::npos)
        << failure.message;
  }
}

TEST(NetworkCamera, GrayFrameIsTheFetchedPictureReducedForMeasuring) {
  struct Case {
    int width, height, gray_width, gray_height;
  };
  for (const Case& c : std::vector<Case>{{64, 48, 64, 48}, {1300, 40, 325, 10}}) {
    FakeService phone;
    phone.add(reply(http_answer(200, "image/jpeg", test_jpeg(c.width, c.height))));
    NetworkCamera camera = phone_at(phone.port());
    app::Result<app::Image> gray = camera.capture_gray();
    ASSERT_FALSE(app::failed(gray)) << failure_of(gray).message;
    const app::Image& image = std::get<app::Image>(gray);
    EXPECT_EQ(image.format, app::PixelFormat::kGray);
    EXPECT_EQ(image.width, c.gray_width);
    EXPECT_EQ(image.height, c.gray_height);
    // The gradient runs from dark on the left to light on the right.
    const std::size_t mid = static_cast<std::size_t>(image.height / 2) * image.stride;
    EXPECT_LT(image.pixels[mid + 1], image.pixels[mid + static_cast<std::size_t>(image.width) - 2]);
  }
  FakeService phone;
  phone.add(reply(http_answer(200, "text/html", "<html></html>")));
  NetworkCamera camera = phone_at(phone.port());
  app::Failure failure = failure_of(camera.capture_gray());
  EXPECT_EQ(failure.status, 502);
  EXPECT_EQ(failure.message, "net:phone at " + phone_url(phone.port()) +
                                 " answered with text/html rather than a JPEG");
}

TEST(NetworkCamera, HasNoFocusAndNoControls) {
  NetworkCamera camera(app::NetworkCameraEntry{"phone", "http://192.168.1.50:8080/shot.jpg"},
                       test_limits());
  const app::DeviceInfo info = camera.info();
  EXPECT_EQ(info.id, "net:phone");
  EXPECT_EQ(info.name, "network camera at 192.168.1.50:8080");
  EXPECT_FALSE(info.focusable);

  app::Result<std::vector<app::ControlInfo>> controls = camera.controls();
  ASSERT_FALSE(app::failed(controls));
  EXPECT_TRUE(std::get<std::vector<app::ControlInfo>>(controls).empty());

  app::Failure failure = failure_of(camera.set_control("focus", 10));
  EXPECT_EQ(failure.status, 400);
  EXPECT_EQ(failure.message,
            "net:phone has no control focus: a network camera's settings are made on the camera "
            "itself");
}

}  // namespace
}  // namespace testing_support
