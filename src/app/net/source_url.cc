#include "app/net/source_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

namespace app::net {
namespace {

constexpr std::size_t kMaxUrl = 2048;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return lower(a) == lower(b); });
}

bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_nocase(a, b);
}

struct UrlCleanup {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

std::string url_part(CURLU* parsed, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(parsed, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string value = text;
  curl_free(text);
  return value;
}

std::string scheme_problem() {
  return "the URL must start with http://, https://, rtsp:// or rtsps://; accepted forms: " +
         std::string(kAcceptedUrlForms);
}

// The query parameters whose values are passwords in the URLs cameras document.
bool is_secret_parameter(std::string_view key) {
  for (std::string_view secret : {"pwd", "password", "passwd", "pass"}) {
    if (equal_nocase(key, secret)) return true;
  }
  return false;
}

}  // namespace

std::variant<SourceTarget, std::string> source_target(std::string_view url) {
  struct Scheme {
    std::string_view prefix;
    SourceProtocol protocol;
  };
  constexpr std::array<Scheme, 4> kSchemes{{{"http://", SourceProtocol::kHttp},
                                            {"https://", SourceProtocol::kHttp},
                                            {"rtsp://", SourceProtocol::kRtsp},
                                            {"rtsps://", SourceProtocol::kRtsp}}};
  const auto scheme = std::find_if(kSchemes.begin(), kSchemes.end(), [&](const Scheme& s) {
    return starts_with_nocase(url, s.prefix);
  });
  if (scheme == kSchemes.end()) return scheme_problem();
  if (url.size() > kMaxUrl) return std::string("the URL is longer than 2048 bytes");
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
      })) {
    return std::string("the URL must not contain spaces or control characters");
  }
  const std::string_view rest = url.substr(scheme->prefix.size());
  if (rest.empty() || rest.front() == '/' || rest.front() == ':' || rest.front() == '?' ||
      rest.front() == '#') {
    return std::string("the URL names no host");
  }

  // A pasted password with an "@" in it leaves two in the authority, and no parser can tell
  // where the host begins.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::count(authority.begin(), authority.end(), '@') > 1) {
    return std::string(
        "the URL has more than one @ before its host: write an @ inside the user name or "
        "password as %40, e.g. rtsp://admin:p%40ss@192.168.1.60/stream1");
  }

  SourceTarget target;
  target.protocol = scheme->protocol;
  target.insecure = url.ends_with(kInsecureMark);
  target.url = std::string(target.insecure ? url.substr(0, url.size() - kInsecureMark.size()) : url);

  UrlHandle parsed(curl_url());
  if (!parsed) return std::string("the URL cannot be checked: out of memory");
  const CURLUcode code =
      curl_url_set(parsed.get(), CURLUPART_URL, target.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  switch (code) {
    case CURLUE_OK:
      break;
    case CURLUE_BAD_PORT_NUMBER:
      return "the port in the URL must be a number from 1 to 65535; accepted forms: " +
             std::string(kAcceptedUrlForms);
    case CURLUE_NO_HOST:
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_BAD_IPV6:
      return "the URL names no host it can reach; accepted forms: " + std::string(kAcceptedUrlForms);
    default:
      return std::string("the URL is malformed (") + curl_url_strerror(code) +
             "); accepted forms: " + std::string(kAcceptedUrlForms);
  }
  if (url_part(parsed.get(), CURLUPART_HOST).empty()) return std::string("the URL names no host");
  if (url_part(parsed.get(), CURLUPART_PORT) == "0") {
    return "the port in the URL must be a number from 1 to 65535; accepted forms: " +
           std::string(kAcceptedUrlForms);
  }
  return target;
}

std::optional<std::string> source_url_problem(std::string_view url) {
  auto target = source_target(url);
  if (auto* problem = std::get_if<std::string>(&target)) return *problem;
  return std::nullopt;
}

std::string url_for_display(std::string_view url, bool host_only) {
  if (host_only) {
    UrlHandle parsed(curl_url());
    const std::string text(url);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(),
                                CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      return {};
    }
    const std::string host = url_part(parsed.get(), CURLUPART_HOST);
    const std::string port = url_part(parsed.get(), CURLUPART_PORT);  // only when the URL names one
    return port.empty() ? host : host + ":" + port;
  }

  // Done on the text rather than through a URL parser, so that everything but the secrets is
  // shown exactly as it was registered, and an unparsable URL is masked as well.
  std::string shown(url);
  const std::size_t scheme_end = shown.find("://");
  const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = shown.find_first_of("/?#", authority);
  if (authority_end == std::string::npos) authority_end = shown.size();
  const std::size_t at = shown.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at != std::string::npos && at >= authority && at < authority_end) {
    const std::size_t colon = shown.find(':', authority);
    if (colon < at) shown.replace(colon + 1, at - colon - 1, "***");
  }

  const std::size_t query = shown.find('?');
  if (query == std::string::npos) return shown;
  const std::size_t query_end = std::min(shown.find('#', query), shown.size());
  std::string masked = shown.substr(0, query + 1);
  std::string_view parameters = std::string_view(shown).substr(query + 1, query_end - query - 1);
  while (true) {
    const std::size_t amp = parameters.find('&');
    const std::string_view parameter = parameters.substr(0, amp);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && is_secret_parameter(parameter.substr(0, equals))) {
      masked.append(parameter.substr(0, equals + 1)).append("***");
    } else {
      masked.append(parameter);
    }
    if (amp == std::string_view::npos) break;
    masked += '&';
    parameters.remove_prefix(amp + 1);
  }
  return masked + shown.substr(query_end);
}

}  // namespace app::net
