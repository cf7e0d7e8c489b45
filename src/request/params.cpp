// The proxy and enrollment fields: the whole validation of each is a few limits; the
// values travel to the sensor as received except where trimmed.
#include "request/request.hpp"
#include "util/unicode_whitespace.hpp"

namespace halvenor::request {
namespace {

using nlohmann::json;

constexpr std::string_view kInvalidProxy = "Enter valid proxy settings.";
constexpr std::string_view kInvalidLink = "Paste an enrollment link of at most 8192 bytes.";
constexpr std::string_view kInvalidCertificate = "Choose an ASCII PEM certificate file of at most 32 KiB.";

constexpr std::string_view kModeDirect = "direct";
constexpr std::string_view kModeManual = "manual";

constexpr std::size_t kProxyUrlMaxBytes = 2048;
constexpr std::size_t kBypassMaxEntries = 64;
constexpr std::size_t kBypassEntryMaxBytes = 255;
constexpr std::size_t kProxyUsernameMaxBytes = 256;
constexpr std::size_t kProxyPasswordMaxBytes = 1024;
constexpr std::size_t kLinkMaxBytes = 8192;
constexpr std::size_t kCertificateMaxBytes = 32768;

// A proxy address is a scheme, a host and a port. The only meaning an "@" can have in it is
// the end of a user name and password written before the host, and lenient URL readers
// find one even without "//" ("http:/user@host", "user:secret@host"). Credentials travel
// in their own fields, so any "@" refuses the address: no reader can then take a user
// name or password out of it.
bool carries_user_info(std::string_view url) { return url.find('@') != std::string_view::npos; }

}  // namespace

util::Result<json> proxy_payload(std::string action, std::string mode, std::string url,
                                 std::vector<std::string> bypass, std::string username,
                                 std::optional<std::string> password) {
  json params = json::object();
  if (mode == kModeDirect) {
    params["mode"] = kModeDirect;
  } else if (mode == kModeManual) {
    bool ok = !util::trim_unicode_whitespace(url).empty() && url.size() <= kProxyUrlMaxBytes &&
              !carries_user_info(url) && bypass.size() <= kBypassMaxEntries;
    for (std::size_t i = 0; ok && i < bypass.size(); ++i) {
      ok = !bypass[i].empty() && bypass[i].size() <= kBypassEntryMaxBytes;
    }
    ok = ok && username.size() <= kProxyUsernameMaxBytes &&
         (!password || (!password->empty() && password->size() <= kProxyPasswordMaxBytes));
    if (!ok) return util::fail(std::string(kInvalidProxy));
    params["bypass"] = std::move(bypass);
    params["mode"] = kModeManual;
    if (password) params["password"] = std::move(*password);
    params["url"] = std::string(util::trim_unicode_whitespace(url));
    params["username"] = std::string(util::trim_unicode_whitespace(username));
  } else {
    return util::fail(std::string(kInvalidProxy));
  }
  json payload = json::object();
  payload["action"] = std::move(action);
  payload["params"] = std::move(params);
  return payload;
}

util::Result<json> enrollment_params(std::string link, std::optional<std::string> ca_certificate) {
  if (util::trim_unicode_whitespace(link).empty() || link.size() > kLinkMaxBytes) {
    return util::fail(std::string(kInvalidLink));
  }
  json params = json::object();
  params["link"] = std::move(link);
  if (ca_certificate) {
    bool ok = !ca_certificate->empty() && ca_certificate->size() <= kCertificateMaxBytes;
    for (std::size_t i = 0; ok && i < ca_certificate->size(); ++i) {
      ok = static_cast<unsigned char>((*ca_certificate)[i]) < 0x80;
    }
    if (!ok) return util::fail(std::string(kInvalidCertificate));
    params["ca_certificate"] = std::move(*ca_certificate);
  }
  return params;
}

}  // namespace halvenor::request
