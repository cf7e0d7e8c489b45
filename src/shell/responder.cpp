/*
 * Delivers one answer per command call to a sink, and encodes answers as JSON. Copies of a
 * responder share one state, whose atomic flag lets a single answer through.
 */
#include "shell/responder.hpp"

#include <atomic>

namespace halvenor::shell {

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};
  // Runs on whichever thread drops the last copy; the sink must not throw here, as that would end
  // the process.
  ~State() {
    if (!answered.exchange(true) && sink) sink(Reply{false, nullptr, kNoAnswer});
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::reply(Reply r) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(r));
}

void Responder::resolve(nlohmann::json value) const { reply(Reply{true, std::move(value), {}}); }
void Responder::reject(std::string sentence) const { reply(Reply{false, nullptr, std::move(sentence)}); }
bool Responder::answered() const { return state_ && state_->answered.load(); }

std::string encode_reply(const Reply& reply) {
  nlohmann::json out = nlohmann::json::object();
  out["ok"] = reply.ok;
  if (reply.ok) out["value"] = reply.value;
  else out["error"] = reply.error;
  // Invalid UTF-8 is replaced, where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace halvenor::shell
