// What a registered source's URL says: which protocol reaches the camera, whether a certificate
// that cannot be verified is accepted for it, and how the URL is shown without its secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace app::net {

enum class SourceProtocol { kHttp, kRtsp };

struct SourceTarget {
  SourceProtocol protocol = SourceProtocol::kHttp;
  std::string url;        // what is fetched: the URL without its "#insecure" mark
  bool insecure = false;  // the URL ends in "#insecure": any certificate is accepted
};

// The mark at the end of a URL that accepts the camera's certificate without verifying it. A
// fragment is never sent to the server, so it changes nothing else about the URL.
inline constexpr std::string_view kInsecureMark = "#insecure";

// The accepted forms, for refusals.
inline constexpr std::string_view kAcceptedUrlForms =
    "http://HOST[:PORT]/PATH, https://HOST[:PORT]/PATH, rtsp://HOST[:PORT]/PATH or "
    "rtsps://HOST[:PORT]/PATH, with USER:PASSWORD@ before HOST when the camera asks for them "
    "(e.g. http://192.168.1.50:8080/shot.jpg or rtsp://admin:secret@192.168.1.60:554/stream1)";

// The checked target of `url`, or why it cannot be a source's URL: its scheme, its host and its
// port are checked, the URL is at most 2048 bytes and holds no spaces or control characters.
std::variant<SourceTarget, std::string> source_target(std::string_view url);

// Why `url` cannot be registered, or nothing when it can.
std::optional<std::string> source_url_problem(std::string_view url);

// `url` with its password, and the value of any password-like query parameter (pwd=, password=,
// passwd=, pass=), replaced by "***", as in http://admin:***@10.0.0.9/snap.cgi; otherwise
// verbatim. With `host_only`, "host:port" alone (the port only when the URL names one), or "" when
// there is no host to show.
std::string url_for_display(std::string_view url, bool host_only = false);

}  // namespace app::net
