#pragma once
// The answer to one command call. Copyable; may be called from any thread; only the first
// answer counts. When the last copy goes without an answer the page gets kNoAnswer, so a
// lost task never leaves the page's promise pending.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace halvenor::shell {

inline constexpr const char* kNoAnswer = "The command ended without an answer.";

struct Reply {
  bool ok = false;
  nlohmann::json value;  // the result when ok
  std::string error;     // the refusal sentence otherwise
};

class Responder {
 public:
  using Sink = std::function<void(Reply)>;
  Responder() = default;
  explicit Responder(Sink sink);

  void resolve(nlohmann::json value) const;
  void reject(std::string sentence) const;
  void reply(Reply r) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The page-side library's form of an answer: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string encode_reply(const Reply& reply);

}  // namespace halvenor::shell
