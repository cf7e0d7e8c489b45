#pragma once
// The updater's only network traffic: HTTPS GET requests to the release server. Each request
// builds a client of its own, goes through the proxy the sensor names for its exact URL (else
// the environment's), never follows a redirect, sends nothing of the console's own, and
// streams its body under a size limit within a whole-request time limit.
//
// Nothing is cached, retried or shared between requests, and no lock is taken here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "halvenor/build_identity.hpp"
#include "platform/linux/storage/storage.hpp"
#include "sensor/bridge.hpp"
#include "util/result.hpp"

namespace halvenor::platform::updater::native {

inline constexpr std::string_view client_failed_message = "Cannot initialize signed updates.";
inline constexpr std::string_view invalid_response_message = "The release server returned an invalid response.";
inline constexpr std::string_view too_large_message = "The release download is too large.";
// What an abandoned request gives back; its caller has already moved on and never shows it.
inline constexpr std::string_view abandoned_message = "The release request was abandoned.";

inline constexpr std::string_view manifest_name = "rollout-v2.json";
inline constexpr std::uint64_t manifest_limit = 1'048'576;
inline constexpr std::uint64_t verification_file_limit = 65'536;
inline constexpr std::chrono::seconds document_time_limit{30};
inline constexpr std::chrono::seconds connect_time_limit{15};

// Polled while a request waits; true abandons the request where it stands.
using Abandon = std::function<bool()>;

// Where a request finds the sensor that names its proxy.
struct ProxyLookup {
  // The data home whose "halvenor/bin/halvenor" is asked; a failure skips the lookup.
  std::function<util::Result<storage::Path>()> data_home = [] { return storage::data_home(); };
  sensor::BridgeOptions bridge = {};
};

inline std::optional<std::string> linked_ca_file() {
  if (build::release_ca_file.empty()) return std::nullopt;
  return std::string(build::release_ca_file);
}

// The parts of every request that the deployment fixes: the shipped record trusts the
// system's certificate store and waits 15 seconds for a connection.
struct ClientOptions {
  // None: the system's certificate store. Fixed at link time; only test builds link a file.
  std::optional<std::string> ca_file = linked_ca_file();
  std::chrono::nanoseconds connect_limit = connect_time_limit;
  ProxyLookup proxy = {};
  Abandon abandon = {};
};

// The settings of one client under construction.
struct ClientSettings {
  std::optional<std::string> proxy;  // for every scheme; none: the environment's variables
  std::optional<std::string> ca_file;
  std::chrono::nanoseconds connect_limit = connect_time_limit;
  std::chrono::nanoseconds time_limit = document_time_limit;
};

// The head of an answer as the receiver judges it.
struct Head {
  long status = 0;
  std::optional<std::uint64_t> declared_length;
};

// Judges the head, then takes the body chunk by chunk; a failure of either stops the request
// with that failure.
struct Receiver {
  std::function<util::Status(const Head&)> head;
  std::function<util::Status(std::string_view chunk)> chunk;
};

// How one GET ended.
enum class Ending {
  done,
  no_client,    // the client could not be built
  before_head,  // any transport failure before the head was judged
  after_head,   // the body could not be read to its end
  stopped,      // the receiver refused; `message` is its failure
  abandoned,
};

struct Outcome {
  Ending ending = Ending::done;
  std::string message;
};

// One GET with the given settings: HTTPS only, no redirects, no headers, cookies or
// credentials of our own.
Outcome get(const std::string& url, const ClientSettings& settings, const Receiver& receiver,
            const Abandon& abandon = {});

// Asks the sensor at `program` which proxy to use; its answer data or its message. Blocks.
util::Result<nlohmann::json> release_proxy(const std::string& program, nlohmann::json request,
                                           const sensor::BridgeOptions& bridge = {});

// The settings with the proxy the sensor names for `url` when it is an http or https URL;
// unchanged after any failure of the lookup. An abandoned lookup is left to end by itself.
ClientSettings proxied(ClientSettings settings, const std::string& url, const ProxyLookup& lookup = {},
                       const Abandon& abandon = {});

// Reads an answer's body into memory under `limit` (the receiver of `fetch`): the bytes are
// in `body` once the request is done.
Receiver read_response(std::string& body, std::uint64_t limit);

// The whole body of a document, or one sentence.
util::Result<std::string> fetch(const std::string& url, std::uint64_t limit, std::chrono::nanoseconds time_limit,
                                const ClientOptions& options = {});

}  // namespace halvenor::platform::updater::native
