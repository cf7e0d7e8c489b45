/*
 * Performs single HTTPS GET requests with libcurl and turns what its callbacks saw into one
 * outcome. `fetch` asks the sensor for a proxy first, then runs `get` with a receiver that fills a
 * string. `get` keeps a Transfer on its stack and shares it with the header, body and progress
 * callbacks, which judge the head once, pass on the chunks and poll for abandonment. A callback
 * that ends the request records the reason in the Transfer, because libcurl itself returns only an
 * error code.
 */
#include "platform/release_client/release_client.hpp"

#include <curl/curl.h>

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/linux/update_state/update_state.hpp"

namespace halvenor::platform::updater::native {
namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds lookup_poll_interval{20};

// The TLS layer's process-wide set-up, attempted before every client; only the first attempt
// does anything, and a set-up that failed is tried again by the next client.
bool global_ready() {
  // Two threads making their first requests together would otherwise both enter the set-up and
  // race on `ready`.
  static std::mutex mutex;
  static bool ready = false;
  std::lock_guard lock(mutex);
  if (!ready) ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// Owns a string allocated by libcurl's URL functions, which has to be released with `curl_free`.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// Rounds up and never gives 0, which libcurl reads as "use the default" and not as "expire at
// once". So 1,500,001 ns becomes 2 ms, while zero or a negative limit becomes 1 ms.
long milliseconds(std::chrono::nanoseconds limit) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  if (ms <= 0) return 1;
  if (ms > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
  return static_cast<long>(ms);
}

// One request's progress through the callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const Receiver* receiver = nullptr;
  const Abandon* abandon = nullptr;
  bool head_judged = false;
  bool stopped = false;
  bool abandoned = false;
  std::string message;

  bool judge_head() {
    // Set before the receiver is asked, so that a refused head is not judged a second time. `get`
    // also reads it to tell a failure before the head from one after it.
    head_judged = true;
    Head head;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    // libcurl reports -1 when the answer declares no length; the field then stays empty, which
    // differs from a declared length of 0.
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      head.declared_length = static_cast<std::uint64_t>(length);
    }
    if (receiver->head) {
      util::Status verdict = receiver->head(head);
      if (!verdict) return stop(verdict.error());
    }
    return true;
  }

  bool stop(std::string text) {
    stopped = true;
    message = std::move(text);
    return false;
  }
};

// libcurl hands over one header line per call with its line end, so a bare line end closes a head.
// Returning a count other than the one offered makes libcurl fail the transfer, which is how a
// refused head stops the request. Trailers can arrive here after the body, and `head_judged` lets
// them pass.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (transfer->head_judged || (line != "\r\n" && line != "\n")) return bytes;
  // The blank line ends a head; an interim 1xx head is followed by the real one.
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return bytes;
  return transfer->judge_head() ? bytes : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // A fallback for a body that arrives with its head still unjudged: no byte reaches the receiver
  // before the head has passed.
  if (!transfer->head_judged && !transfer->judge_head()) return 0;
  if (transfer->receiver->chunk) {
    util::Status taken = transfer->receiver->chunk(std::string_view(data, bytes));
    if (!taken) {
      transfer->stop(taken.error());
      return 0;
    }
  }
  return bytes;
}

// libcurl calls this even while no bytes move, and a non-zero result ends the transfer. The flag
// lets `get` tell this ending from a network failure.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (*transfer->abandon && (*transfer->abandon)()) {
    transfer->abandoned = true;
    return 1;
  }
  return 0;
}

// Every setting of the client; false when the library refuses one.
bool configure(CURL* handle, const std::string& url, const ClientSettings& settings, Transfer& transfer) {
  // Once a setting is refused `ok` stays false, though the later ones are still tried. libcurl
  // copies the strings it is given here but keeps `transfer` by address, so that object must stay
  // in place until the request has ended.
  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(settings.connect_limit)));
  set(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds(settings.time_limit)));
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  if (settings.ca_file) set(curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_file->c_str()));
  if (settings.proxy) {
    set(curl_easy_setopt(handle, CURLOPT_PROXY, settings.proxy->c_str()));
    // The sensor's choice holds for this exact URL, whatever NO_PROXY says.
    set(curl_easy_setopt(handle, CURLOPT_NOPROXY, ""));
  }
  set(curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer));
  set(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer));
  set(curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress));
  set(curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer));
  return ok;
}

// The proxy a URL text names when its scheme is http or https, in the library's own spelling
// of the URL (scheme lower-cased).
std::optional<std::string> http_proxy_url(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlText scheme;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK) return std::nullopt;
  const std::string_view name = scheme.text;
  if (name != "http" && name != "https") return std::nullopt;
  CurlText whole;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &whole.text, 0) != CURLUE_OK) return std::nullopt;
  return std::string(whole.text);
}

// A lookup answer shared with the thread that waits for the sensor, which may outlive its
// caller when the request is abandoned.
struct LookupSlot {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<util::Result<json>> answer;
};

util::Result<json> ask_sensor(const std::string& program, json request, const sensor::BridgeOptions& bridge,
                              const Abandon& abandon) {
  // With nothing to poll, the lookup can block the calling thread and needs no second one.
  if (!abandon) return release_proxy(program, std::move(request), bridge);
  auto slot = std::make_shared<LookupSlot>();
  try {
    // The thread is detached and may run on after the caller has returned, so it captures
    // everything by value. The shared pointer keeps the slot alive for whichever side finishes
    // last.
    std::thread([slot, program, request = std::move(request), bridge]() mutable {
      util::Result<json> answer = release_proxy(program, std::move(request), bridge);
      std::lock_guard lock(slot->mutex);
      slot->answer.emplace(std::move(answer));
      slot->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // A thread that cannot be started gives the same failure as an abandoned lookup; `proxied`
    // treats both alike and keeps its settings.
    return util::fail(std::string(abandoned_message));
  }
  std::unique_lock lock(slot->mutex);
  // An answer wakes the wait early, and otherwise `abandon` is asked again about every 20 ms. It
  // is called with the slot locked, so a slow `abandon` also holds up the thread that delivers the
  // answer.
  while (!slot->answer) {
    if (abandon()) return util::fail(std::string(abandoned_message));
    slot->done.wait_for(lock, lookup_poll_interval);
  }
  return std::move(*slot->answer);
}

}  // namespace

Outcome get(const std::string& url, const ClientSettings& settings, const Receiver& receiver, const Abandon& abandon) {
  if (abandon && abandon()) return {Ending::abandoned, std::string(abandoned_message)};
  if (!global_ready()) return {Ending::no_client, std::string(client_failed_message)};
  Easy handle(curl_easy_init());
  if (!handle) return {Ending::no_client, std::string(client_failed_message)};
  Transfer transfer;
  transfer.handle = handle.get();
  transfer.receiver = &receiver;
  transfer.abandon = &abandon;
  if (!configure(handle.get(), url, settings, transfer)) return {Ending::no_client, std::string(client_failed_message)};

  const CURLcode code = curl_easy_perform(handle.get());
  // The flags come before `code`: a callback that stops the request makes libcurl return an error
  // too, which would otherwise pass for a transport failure.
  if (transfer.stopped) return {Ending::stopped, std::move(transfer.message)};
  if (transfer.abandoned) return {Ending::abandoned, std::string(abandoned_message)};
  if (code != CURLE_OK) return {transfer.head_judged ? Ending::after_head : Ending::before_head, {}};
  // A transfer that succeeded with its head still unjudged gets its verdict here, so `done` always
  // means an accepted head.
  if (!transfer.head_judged && !transfer.judge_head()) return {Ending::stopped, std::move(transfer.message)};
  return {};
}

util::Result<json> release_proxy(const std::string& program, json request, const sensor::BridgeOptions& bridge) {
  return sensor::bridge_pending(program, std::move(request), {}, bridge);
}

ClientSettings proxied(ClientSettings settings, const std::string& url, const ProxyLookup& lookup,
                       const Abandon& abandon) {
  if (!lookup.data_home) return settings;
  util::Result<storage::Path> home = lookup.data_home();
  if (!home) return settings;
  const std::string program = (*home / "halvenor" / "bin" / "halvenor").string();
  json request = {{"action", "proxy.route"}, {"params", {{"url", url}}}};
  util::Result<json> answer = ask_sensor(program, std::move(request), lookup.bridge, abandon);
  // The shape is checked step by step because `get_ref` throws on a value that is not a string.
  if (!answer || !answer->is_object()) return settings;
  auto proxy = answer->find("proxy");
  if (proxy == answer->end() || !proxy->is_string()) return settings;
  std::optional<std::string> chosen = http_proxy_url(proxy->get_ref<const std::string&>());
  if (chosen) settings.proxy = std::move(*chosen);
  return settings;
}

// The chunk callback holds a reference to `body`, so the string must outlive the receiver and the
// request that uses it.
Receiver read_response(std::string& body, std::uint64_t limit) {
  Receiver receiver;
  receiver.head = [limit](const Head& head) -> util::Status {
    if (head.status >= 400 && head.status <= 599) return util::fail(std::string(unreachable_message));
    // Redirects end here, as none is followed: a 302 is an invalid response, while a 404 or 503
    // has already been reported as unreachable.
    if (head.status < 200 || head.status > 299) return util::fail(std::string(invalid_response_message));
    if (head.declared_length && *head.declared_length > limit) return util::fail(std::string(too_large_message));
    return {};
  };
  receiver.chunk = [&body, limit](std::string_view chunk) -> util::Status {
    // Bytes are counted because a declared length may be absent. Subtracting from the limit avoids
    // a sum that could overflow, and the first test keeps the subtraction from wrapping. With a
    // limit of 100 and 90 bytes held, a chunk of 10 fits (90 > 90 is false) and one of 11 does not
    // (90 > 89).
    if (chunk.size() > limit || body.size() > limit - chunk.size()) {
      // The swap gives the memory back, which `clear` need not do.
      std::string().swap(body);
      return util::fail(std::string(too_large_message));
    }
    body.append(chunk);
    return {};
  };
  return receiver;
}

util::Result<std::string> fetch(const std::string& url, std::uint64_t limit, std::chrono::nanoseconds time_limit,
                                const ClientOptions& options) {
  ClientSettings settings;
  settings.ca_file = options.ca_file;
  settings.connect_limit = options.connect_limit;
  settings.time_limit = time_limit;
  // The lookup ends before the request begins, so `time_limit` does not cover the time it takes.
  settings = proxied(std::move(settings), url, options.proxy, options.abandon);

  std::string body;
  Outcome outcome = get(url, settings, read_response(body, limit), options.abandon);
  switch (outcome.ending) {
    case Ending::done:
      return body;
    // Whatever part of the body had arrived is dropped, so a document that broke off is not
    // returned as a whole one.
    case Ending::before_head:
    case Ending::after_head:
      return util::fail(std::string(unreachable_message));
    case Ending::no_client:
    case Ending::stopped:
    case Ending::abandoned:
      break;
  }
  return util::fail(std::move(outcome.message));
}

}  // namespace halvenor::platform::updater::native
