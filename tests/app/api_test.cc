// The endpoints, through real HTTP requests to the built service.
#include <thread>

#include "app/focus_sweep.h"
#include "service_fixture.h"

namespace service_test {
namespace {

const std::string kNoDisplay =
    "no X display: set DISPLAY or start the service inside your desktop session";

using nlohmann::json;
using ApiTest = ServiceTest;

TEST_F(ApiTest, HealthReportsVersionPortAndSettings) {
  Answer answer = get("/api/health");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.header("Connection"), "close");
  EXPECT_TRUE(answer.closed);
  // One request per connection, whatever the client asks for.
  Answer kept = round_trip(port(), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + service.port_text() +
                                       "\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(kept.status, 200);
  EXPECT_TRUE(kept.closed);
  // Without a display the screen member says why there is no screen.
  EXPECT_EQ(answer.json(),
            json::parse(R"({"version":"0.1.0","port":)" + service.port_text() +
                        R"(,"settings":{"device":"","width":1280,"height":720},)" +
                        R"("screen":{"method":null,"problem":"no X display: set DISPLAY or start )" +
                        R"(the service inside your desktop session"}})"));
}

TEST_F(ApiTest, DevicesListTheTestCameraAsTheDefault) {
  const json devices = get("/api/devices").json();
  ASSERT_EQ(devices["devices"].size(), 1u) << devices;
  EXPECT_EQ(devices["devices"][0]["id"], "test");
  EXPECT_EQ(devices["devices"][0]["focusable"], true);
  EXPECT_TRUE(devices["devices"][0]["name"].is_string());
  EXPECT_EQ(devices["default"], "test");
}

TEST_F(ApiTest, ControlsListEveryKnobWithItsRange) {
  for (const std::string target : {"/api/controls?_=", "/api/controls?_=&device=test",
                                   "/api/controls?_=&device="}) {
    const json answer = get(target).json();
    EXPECT_EQ(answer["device"], "test");
    ASSERT_EQ(answer["controls"].size(), 4u) << target;
    EXPECT_EQ(answer["controls"][0],
              json::parse(R"({"name":"focus","min":0,"max":255,"step":1,"default":110,"value":110})"));
    std::vector<std::string> names;
    for (const json& control : answer["controls"]) names.push_back(control["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"focus", "zoom", "exposure", "brightness"}));
  }
  Answer unknown = get("/api/controls?_=&device=7");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(), "no such camera: 7");
  // An id that is not UTF-8 is shown with a replacement character, not turned into a failure.
  Answer garbled = get("/api/controls?_=&device=%FFx");
  EXPECT_EQ(garbled.status, 404);
  EXPECT_EQ(garbled.error(), "no such camera: \xEF\xBF\xBDx");
}

TEST_F(ApiTest, SettingAControlAnswersTheOldValueAndKeepsTheNewOne) {
  Answer set = post("/api/controls", R"({"device":null,"name":"focus","value":60})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.json(), json::parse(R"({"device":"test","control":"focus","value":60,"was":110})"));
  EXPECT_EQ(get("/api/controls?_=").json()["controls"][0]["value"], 60);
  EXPECT_EQ(post("/api/controls", R"({"device":"test","name":"focus","value":0})").json()["was"], 60);
  EXPECT_EQ(post("/api/controls", R"({"device":"","name":"brightness","value":-64})").json()["value"], -64);
}

TEST_F(ApiTest, BadControlRequestsAreRefusedWithAReason) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"name":"focus","value":256})", 400, "focus must be between 0 and 255"},
           {R"({"name":"focus","value":-1})", 400, "focus must be between 0 and 255"},
           {R"({"name":"zoom","value":99})", 400, "zoom must be between 100 and 400"},
           {R"({"name":"focus","value":18446744073709551615})", 400, "focus must be between 0 and 255"},
           {R"({"name":"iris","value":1})", 404, "camera test has no control named iris"},
           {R"({"name":"focus","value":6.5})", 400, "value must be a whole number"},
           {R"({"name":"focus","value":"60"})", 400, "value must be a whole number"},
           {R"({"name":"focus"})", 400, "value must be a whole number"},
           {R"({"name":5,"value":1})", 400, "name must be the control's name, e.g. focus"},
           {R"({"value":1})", 400, "name is missing: it must be the control's name, e.g. focus"},
           {R"({"name":"fo cus","value":1})", 400, "name must be the control's name, a word such as focus"},
           {R"({"device":7,"name":"focus","value":1})", 400,
            "device must be a string naming a camera (see /api/devices), or null"},
           {R"({"device":"7","name":"focus","value":1})", 404, "no such camera: 7"},
           {R"({"device":"screen","name":"focus","value":1})", 503, kNoDisplay},
       }) {
    Answer answer = post("/api/controls", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.error(), c.error) << c.body;
  }
  EXPECT_EQ(get("/api/controls?_=").json()["controls"][0]["value"], 110) << "nothing changed";
}

TEST_F(ApiTest, FramesAreFreshJpegsOfTheAskedSize) {
  struct Case {
    std::string query;
    int width, height;
  };
  for (const Case& c : std::vector<Case>{{"", 1280, 720},
                                         {"&device=test&width=640&height=360", 640, 360},
                                         {"&width=1920&height=1080", 1920, 1080},
                                         {"&width=16&height=16", 16, 16},
                                         {"&device=&width=300&height=400", 300, 400}}) {
    Answer answer = get("/api/frame.jpg?_=" + c.query);
    ASSERT_EQ(answer.status, 200) << c.query << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
    const app::Image image = decoded(answer);
    EXPECT_EQ(image.width, c.width) << c.query;
    EXPECT_EQ(image.height, c.height) << c.query;
  }
  // The clock on the chart runs, so no two frames are the same.
  EXPECT_NE(get("/api/frame.jpg?_=&width=320&height=180").body,
            get("/api/frame.jpg?_=&width=320&height=180").body);
}

TEST_F(ApiTest, FrameSizesOutsideTheBoundsAreRefused) {
  struct Case {
    std::string query;
    std::string error;
  };
  const std::string width_range = "width must be a whole number from 16 to 7680, not ";
  for (const Case& c : std::vector<Case>{
           {"&width=0&height=720", width_range + "\"0\""},
           {"&width=-640&height=480", width_range + "\"-640\""},
           {"&width=1e3&height=480", width_range + "\"1e3\""},
           {"&width=&height=", width_range + "\"\""},
           {"&width=640.0&height=480", width_range + "\"640.0\""},
           {"&width=7681&height=480", width_range + "\"7681\""},
           {"&width=99999999999&height=480", width_range + "\"99999999999\""},
           {"&width=640&height=4321", "height must be a whole number from 16 to 4320, not \"4321\""},
           {"&width=640&height=720x2", "height must be a whole number from 16 to 4320, not \"720x2\""},
           {"&width=640", "give both width and height, e.g. width=1280&height=720"},
           {"&height=640", "give both width and height, e.g. width=1280&height=720"},
       }) {
    Answer answer = get("/api/frame.jpg?_=" + c.query);
    EXPECT_EQ(answer.status, 400) << c.query;
    EXPECT_EQ(answer.error(), c.error) << c.query;
  }
}

TEST_F(ApiTest, ExposureBrightnessAndZoomChangeThePicture) {
  const std::string target = "/api/frame.jpg?_=&width=320&height=180";
  auto set = [&](const std::string& name, int value) {
    ASSERT_EQ(post("/api/controls", R"({"name":")" + name + R"(","value":)" + std::to_string(value) + "}").status, 200);
  };
  const double normal = mean_level(decoded(get(target)));
  set("exposure", 1000);
  const double bright = mean_level(decoded(get(target)));
  set("exposure", 30);
  const double dark = mean_level(decoded(get(target)));
  set("exposure", 250);
  EXPECT_GT(bright, normal + 20);
  EXPECT_LT(dark, normal - 20);
  set("brightness", 40);
  EXPECT_GT(mean_level(decoded(get(target))), normal + 25);
  set("brightness", 0);

  // Zooming in on the middle of the chart fills the frame with the clock panel, which is dark.
  set("focus", 150);
  const app::Image wide = decoded(get(target), app::PixelFormat::kGray);
  set("zoom", 400);
  const app::Image close = decoded(get(target), app::PixelFormat::kGray);
  EXPECT_LT(mean_level(close), mean_level(wide) - 30);
}

TEST_F(ApiTest, FocusBlursThePictureAwayFromTheSharpPosition) {
  const std::string target = "/api/frame.jpg?_=&width=640&height=360";
  std::vector<double> measured;
  for (int focus : {150, 140, 110, 30}) {
    post("/api/controls", R"({"name":"focus","value":)" + std::to_string(focus) + "}");
    measured.push_back(app::sharpness(decoded(get(target), app::PixelFormat::kGray)));
  }
  for (std::size_t i = 1; i < measured.size(); ++i) {
    EXPECT_LT(measured[i] * 1.5, measured[i - 1]) << "position " << i;
  }
}

// The sample with the highest sharpness, and the samples sorted by position.
void expect_peak_at(const json& sweep, int locked) {
  EXPECT_EQ(sweep["focus"], locked);
  std::vector<std::pair<int, double>> samples;
  for (const json& sample : sweep["samples"]) samples.emplace_back(sample["focus"], sample["sharpness"]);
  std::sort(samples.begin(), samples.end());
  ASSERT_GE(samples.size(), 5u);
  EXPECT_TRUE(samples.front().first == 0 || samples.back().first == 255) << "it starts at an end";
  // The search stops once the peak is bracketed by its neighbours one step either side.
  for (const int beside : {locked - 1, locked + 1}) {
    EXPECT_TRUE(std::any_of(samples.begin(), samples.end(),
                            [&](const auto& sample) { return sample.first == beside; }))
        << beside;
  }
  auto peak = std::max_element(samples.begin(), samples.end(),
                               [](auto& a, auto& b) { return a.second < b.second; });
  EXPECT_EQ(peak->first, locked);
  EXPECT_DOUBLE_EQ(sweep["sharpness"].get<double>(), peak->second);
  // The curve rises to the peak and falls after it.
  for (auto it = samples.begin(); it + 1 <= peak; ++it) EXPECT_LT(it->second, (it + 1)->second) << it->first;
  for (auto it = peak; it + 1 != samples.end(); ++it) EXPECT_GT(it->second, (it + 1)->second) << it->first;
  // Fine steps around the peak: both neighbours were measured.
  EXPECT_EQ((peak - 1)->first, locked - 1);
  EXPECT_EQ((peak + 1)->first, locked + 1);
}

TEST_F(ApiTest, FocusSweepLocksTheSharpestPosition) {
  // The test camera is sharp at 150 at zoom 100, and at 110 at zoom 300.
  Answer answer = post("/api/focus", R"({"device":null})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["device"], "test");
  expect_peak_at(answer.json()["sweep"], 150);
  EXPECT_EQ(get("/api/controls?_=").json()["controls"][0]["value"], 150);

  post("/api/controls", R"({"name":"zoom","value":300})");
  answer = post("/api/focus", R"({"device":"test"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  expect_peak_at(answer.json()["sweep"], 110);
  EXPECT_EQ(get("/api/controls?_=").json()["controls"][0]["value"], 110);
}

TEST_F(ApiTest, AFrameAfterTheSweepIsSharp) {
  // What look does: the sweep, then a frame at the default size.
  const app::Image before = decoded(get("/api/frame.jpg?_="), app::PixelFormat::kGray);
  ASSERT_EQ(post("/api/focus", R"({"device":null})").status, 200);
  const app::Image after = decoded(get("/api/frame.jpg?_="), app::PixelFormat::kGray);
  EXPECT_EQ(after.width, 1280);
  EXPECT_EQ(after.height, 720);
  EXPECT_GT(app::sharpness(after), 10 * app::sharpness(before));
}

TEST_F(ApiTest, FocusIsRefusedForDevicesThatCannotFocus) {
  EXPECT_EQ(post("/api/focus", R"({"device":"7"})").error(), "no such camera: 7");
  EXPECT_EQ(post("/api/focus", R"({"device":"screen"})").status, 503);
  EXPECT_EQ(post("/api/focus", R"({"device":["test"]})").status, 400);
  ASSERT_EQ(post("/api/sources", R"({"name":"phone","url":"http://127.0.0.1:9/shot.jpg"})").status, 200);
  Answer phone = post("/api/focus", R"({"device":"net:phone"})");
  EXPECT_EQ(phone.status, 409);
  EXPECT_EQ(phone.error(), "camera net:phone has a fixed focus; there is nothing to sweep");
}

// The service is started without a display here; network cameras are reached for real, so the
// registered one points at a loopback port where nothing listens.
TEST_F(ApiTest, ScreenWithoutADisplayAndUnreachableNetworkCamerasAreRefusedPlainly) {
  Answer screen = get("/api/frame.jpg?device=screen&width=640&height=480");
  EXPECT_EQ(screen.status, 503);
  EXPECT_EQ(screen.error(), kNoDisplay);
  Answer record = post("/api/screen/record", R"({"format":null,"secs":null})");
  EXPECT_EQ(record.status, 503);
  EXPECT_EQ(record.error(), kNoDisplay);

  Answer unknown = get("/api/frame.jpg?_=&device=net:phone");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(),
            "no source named phone: register it with tirvane add-source phone URL, or see tirvane sources");
  post("/api/sources", R"({"name":"phone","url":"http://127.0.0.1:9/shot.jpg"})");
  Answer registered = get("/api/frame.jpg?_=&device=net:phone");
  EXPECT_EQ(registered.status, 502);
  EXPECT_EQ(registered.error(), "net:phone at http://127.0.0.1:9/shot.jpg is unreachable: connection refused");
  const json devices = get("/api/devices").json()["devices"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], json::parse(R"j({"id":"net:phone","name":"network camera at 127.0.0.1:9","focusable":false})j"));
  EXPECT_EQ(devices[1]["id"], "test");
  EXPECT_EQ(get("/api/devices").json()["default"], "test") << "only a camera stands in";
}

TEST_F(ApiTest, SourcesAreAddedReplacedListedAndRemoved) {
  EXPECT_EQ(get("/api/sources").json()["sources"], json::array());
  Answer added = post("/api/sources", R"({"name":"phone","url":"http://192.168.1.50:8080/shot.jpg"})");
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.json(), json::parse(R"({"added":"phone","url":"http://192.168.1.50:8080/shot.jpg","was":null})"));
  post("/api/sources", R"({"name":"door-cam_2","url":"https://cam.local/snap"})");
  Answer replaced = post("/api/sources", R"({"name":"phone","url":"http://192.168.1.51:8080/shot.jpg"})");
  EXPECT_EQ(replaced.json()["was"], "http://192.168.1.50:8080/shot.jpg");
  EXPECT_EQ(get("/api/sources").json()["sources"],
            json::parse(R"([{"name":"phone","url":"http://192.168.1.51:8080/shot.jpg"},
                            {"name":"door-cam_2","url":"https://cam.local/snap"}])"));

  Answer removed = post("/api/sources/remove", R"({"name":"phone"})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.json(), json::parse(R"({"removed":"phone","url":"http://192.168.1.51:8080/shot.jpg"})"));
  Answer again = post("/api/sources/remove", R"({"name":"phone"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.error(), "no source named phone");
  EXPECT_EQ(get("/api/sources").json()["sources"].size(), 1u);
}

TEST_F(ApiTest, SourceNamesAndUrlsAreChecked) {
  const std::string name_rule = "a source name is 1 to 32 letters, digits, - and _ (e.g. phone), not ";
  const std::string scheme_rule =
      "the URL must start with http://, https://, rtsp:// or rtsps://; accepted forms: "
      "http://HOST[:PORT]/PATH, https://HOST[:PORT]/PATH, rtsp://HOST[:PORT]/PATH or "
      "rtsps://HOST[:PORT]/PATH, with USER:PASSWORD@ before HOST when the camera asks for them "
      "(e.g. http://192.168.1.50:8080/shot.jpg or rtsp://admin:secret@192.168.1.60:554/stream1)";
  struct Case {
    std::string body;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"name":"","url":"http://a/"})", name_rule + "\"\""},
           {R"({"name":"my phone","url":"http://a/"})", name_rule + "\"my phone\""},
           {R"({"name":"../x","url":"http://a/"})", name_rule + "\"../x\""},
           {R"({"name":"t\u00e9l\u00e9","url":"http://a/"})", name_rule + "\"t\xC3\xA9l\xC3\xA9\""},
           {R"({"name":")" + std::string(33, 'a') + R"(","url":"http://a/"})", name_rule + "\"" + std::string(33, 'a') + "\""},
           {R"({"name":"phone","url":"ftp://a/"})", scheme_rule},
           {R"j({"name":"phone","url":"javascript:alert(1)"})j", scheme_rule},
           {R"({"name":"phone","url":"http://"})", "the URL names no host"},
           {R"({"name":"phone","url":"https:///path"})", "the URL names no host"},
           {R"({"name":"phone","url":"http://a b/"})", "the URL must not contain spaces or control characters"},
           {R"({"name":"phone","url":"http://a/\n"})", "the URL must not contain spaces or control characters"},
           {R"({"name":"phone","url":"http://)" + std::string(2048, 'a') + R"("})", "the URL is longer than 2048 bytes"},
           {R"({"name":"phone"})", "url is missing: it must be the camera's http://, https://, rtsp:// or rtsps:// URL"},
           {R"({"name":"phone","url":5})", "url must be the camera's http://, https://, rtsp:// or rtsps:// URL"},
           {R"({"url":"http://a/"})", "name is missing: it must be a short name, e.g. phone"},
       }) {
    Answer answer = post("/api/sources", c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(answer.error(), c.error) << c.body;
  }
  EXPECT_EQ(post("/api/sources", R"({"name":"Phone-2_b","url":"HTTP://10.0.0.2:8080/shot.jpg"})").status, 200);
  EXPECT_EQ(get("/api/sources").json()["sources"].size(), 1u);
}

TEST_F(ApiTest, MalformedBodiesAreRefused) {
  struct Case {
    std::string target, body, error;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/focus", "{", "the body is not valid JSON (at byte 2)"},
           {"/api/focus", "", "the body is not valid JSON (at byte 1)"},
           {"/api/focus", "{\"device\":\"\xFF\"}", "the body is not valid JSON (at byte 12)"},
           {"/api/focus", "{} {}", "the body is not valid JSON (at byte 4)"},
           {"/api/controls", "[]", "the body must be a JSON object"},
           {"/api/sources", "null", "the body must be a JSON object"},
           {"/api/sources/remove", "\"phone\"", "the body must be a JSON object"},
           {"/api/sources/remove", std::string(20000, '[') , "the body is not valid JSON (at byte 20001)"},
       }) {
    Answer answer = post(c.target, c.body);
    EXPECT_EQ(answer.status, 400) << c.body.substr(0, 40);
    EXPECT_EQ(answer.error(), c.error) << c.body.substr(0, 40);
  }
  EXPECT_EQ(get("/api/health").status, 200);
}

TEST_F(ApiTest, UnknownPathsAndWrongMethods) {
  struct Case {
    std::string request;
    int status;
    std::string error;
  };
  const int p = port();
  auto request = [p](const std::string& method, const std::string& target) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) +
           "\r\nContent-Length: 0\r\n\r\n";
  };
  for (const Case& c : std::vector<Case>{
           {request("GET", "/api/nothing"), 404, "no such endpoint: /api/nothing"},
           {request("GET", "/api/health/"), 404, "no such endpoint: /api/health/"},
           {request("GET", "/health"), 404, "not found: /health (the API is under /api)"},
           {request("GET", "/"), 404, "not found: / (the API is under /api)"},
           {request("GET", "/api/focus"), 405, "GET is not allowed on /api/focus; use POST"},
           {request("PUT", "/api/health"), 405, "PUT is not allowed on /api/health; use GET"},
           {request("DELETE", "/api/sources"), 405, "DELETE is not allowed on /api/sources; use GET, POST"},
           {request("OPTIONS", "/api/frame.jpg"), 405, "OPTIONS is not allowed on /api/frame.jpg; use GET"},
           {request("BREW", "/api/health"), 400, "the request is not well-formed HTTP"},
           {"GARBAGE\r\n\r\n", 400, "the request is not well-formed HTTP"},
       }) {
    Answer answer = round_trip(port(), c.request);
    EXPECT_EQ(answer.status, c.status) << c.request;
    EXPECT_EQ(answer.error(), c.error) << c.request;
    EXPECT_EQ(answer.header("Content-Type"), "application/json") << c.request;
  }
  EXPECT_EQ(round_trip(port(), request("PUT", "/api/sources")).header("Allow"), "GET, POST");
  Answer head = round_trip(port(), request("HEAD", "/api/health"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(ApiTest, CapturesOnOneDeviceAreServedOneAfterAnotherWhileOthersGoOn) {
  // A sweep holds the test camera; frames wait for it, health does not.
  std::thread sweeping([&] { EXPECT_EQ(post("/api/focus", "{}").status, 200); });
  std::vector<std::thread> others;
  std::atomic<int> frames{0}, healthy{0};
  for (int i = 0; i < 6; ++i) {
    others.emplace_back([&] {
      if (get("/api/frame.jpg?_=&width=320&height=180").status == 200) ++frames;
    });
    others.emplace_back([&] {
      if (get("/api/health").status == 200) ++healthy;
    });
  }
  for (auto& thread : others) thread.join();
  sweeping.join();
  EXPECT_EQ(frames, 6);
  EXPECT_EQ(healthy, 6);
}

}  // namespace
}  // namespace service_test
