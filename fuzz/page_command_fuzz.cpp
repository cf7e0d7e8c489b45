// A call from the page as the gate and the console's argument decoders take it. The first
// byte says where the call comes from (bit 0: the page holds a frame, bit 1: the engine has
// loaded a frame, bit 2: another window than "main", bit 3: remote content); the rest is the
// message. A call reaches its handler only when it is well formed, frameless, allowed for its
// window and local content, and owned by a handler, and then with the command, arguments and
// window it was sent with; every other call gets exactly one of the gate's sentences. An
// argument decodes only to the value the page sent, of the type asked for, and every refusal
// of an argument is the sentence that names that argument and what was wrong with its value.
#include "context/context.hpp"
#include "fuzz_support.hpp"
#include "notifications/facility.hpp"
#include "shell/args.hpp"
#include "shell/config.hpp"
#include "shell/dispatch.hpp"
#include "shell/testing/fake_app.hpp"
#include "util/utf8.hpp"

namespace shell = halvenor::shell;
namespace util = halvenor::util;
using halvenor::fuzz::require;
using nlohmann::json;

namespace {

enum class Kind { string, boolean, number, optional_boolean, channel, present, notice };
struct Argument {
  const char* name;
  Kind kind;
};
struct Signature {
  const char* command;
  std::vector<Argument> arguments;
};

// The arguments each command of the page takes.
const std::vector<Signature> kSignatures = {
    {"fit_window", {{"height", Kind::number}}},
    {"menu_bar_health", {{"label", Kind::string}, {"attention", Kind::boolean}}},
    {"menu_bar_settings", {{"enabled", Kind::optional_boolean}}},
    {"sensor_request", {{"request", Kind::present}, {"onProgress", Kind::channel}}},
    {"plugin:notification|notify", {{"options", Kind::notice}}},
    {"plugin:notification|register_listener", {{"event", Kind::string}, {"handler", Kind::channel}}},
    {"plugin:notification|is_permission_granted", {}},
};

const Signature* signature_of(std::string_view command) {
  for (const auto& s : kSignatures)
    if (s.command == command) return &s;
  return nullptr;
}

// The argument as the page sent it: none when the arguments are no object or lack it.
const json* sent(const shell::Invoke& call, const char* name) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(name);
  return it == call.args.end() ? nullptr : &*it;
}

// UTF-8 without a control character of either block.
bool printable(const std::string& text) {
  if (!util::valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return false;
  }
  return true;
}

// A refusal of the argument: missing when the page did not send it, else its value named with
// what the decoder expected.
void require_refusal(const shell::Invoke& call, const Argument& argument, const std::string& refusal,
                     std::string_view expected) {
  const json* value = sent(call, argument.name);
  const std::string fault = value ? util::invalid_type(*value, expected)
                                  : util::missing_required_key(call.command, argument.name);
  require(refusal == util::invalid_args(argument.name, call.command, fault));
  require(printable(refusal));
}

void decode(const shell::App& app, const shell::Invoke& call, const Argument& argument) {
  const json* value = sent(call, argument.name);
  switch (argument.kind) {
    case Kind::string: {
      const auto decoded = shell::string_arg(call, argument.name);
      if (decoded) require(value && value->is_string() && *value == *decoded);
      else require_refusal(call, argument, decoded.error(), "a string");
      break;
    }
    case Kind::boolean: {
      const auto decoded = shell::bool_arg(call, argument.name);
      if (decoded) require(value && value->is_boolean() && value->get<bool>() == *decoded);
      else require_refusal(call, argument, decoded.error(), "a boolean");
      break;
    }
    case Kind::number: {
      const auto decoded = shell::f64_arg(call, argument.name);
      if (decoded) require(value && value->is_number() && value->get<double>() == *decoded);
      else require_refusal(call, argument, decoded.error(), "f64");
      break;
    }
    case Kind::optional_boolean: {
      const auto decoded = shell::optional_bool_arg(call, argument.name);
      const bool absent = !value || value->is_null();
      if (decoded) {
        require(absent ? !decoded->has_value() : (value->is_boolean() && *decoded == value->get<bool>()));
      } else {
        require(!absent);
        require_refusal(call, argument, decoded.error(), "a boolean");
      }
      break;
    }
    case Kind::channel: {
      const auto decoded = shell::channel_arg(app, call, argument.name);
      const bool absent = !value || value->is_null();
      if (decoded) {
        require(absent ? !decoded->has_value()
                       : (value->is_string() && decoded->has_value() &&
                          shell::parse_channel_reference(value->get<std::string>()) == (*decoded)->id()));
      } else {
        require(!absent && !(value->is_string() && shell::parse_channel_reference(value->get<std::string>())));
        require_refusal(call, argument, decoded.error(), "a channel reference \"__CHANNEL__:<id>\"");
      }
      break;
    }
    case Kind::notice: {
      // The notice: an object whose title and body, when given, are texts.
      const auto decoded = shell::required_arg(call, argument.name);
      if (!decoded) {
        require(!value && decoded.error() == util::invalid_args(argument.name, call.command,
                                                                 util::missing_required_key(call.command, argument.name)));
        break;
      }
      const json& options = **decoded;
      auto text_or_none = [&](const char* key) {
        return !options.contains(key) || options.at(key).is_string() || options.at(key).is_null();
      };
      const util::Status checked = halvenor::notifications::check_options(options);
      require(checked.ok() == (options.is_object() && text_or_none("title") && text_or_none("body")));
      if (!checked) require(!checked.error().empty() && checked.error().back() == '.');
      break;
    }
    case Kind::present: {
      const auto decoded = shell::required_arg(call, argument.name);
      if (decoded) {
        require(value == *decoded);
      } else {
        require(!value && decoded.error() == util::invalid_args(argument.name, call.command,
                                                                 util::missing_required_key(call.command, argument.name)));
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const shell::AllowList allow(halvenor::context::resolved_allow_list());
  const std::string window = (data[0] & 4) ? "mainx" : "main";
  const std::string page = (data[0] & 8) ? "https://console.example/" : std::string(shell::kAssetOrigin) + "/index.html";
  const shell::Caller caller{page, static_cast<std::size_t>(data[0] & 1), (data[0] & 2) != 0};
  const std::string_view body = halvenor::fuzz::text_of(data + 1, size - 1);

  auto [fake, app] = shell::testing::FakeApp::create();
  std::vector<shell::Invoke> reached;
  // Takes the calls whose command it knows, decodes their arguments and answers.
  auto take = [&reached](const shell::App& app, shell::Invoke call) {
    const Signature* signature = signature_of(call.command);
    if (!signature) return false;
    for (const Argument& argument : signature->arguments) decode(app, call, argument);
    reached.push_back(call);
    call.responder.resolve(nullptr);
    return true;
  };
  shell::Handlers handlers;
  handlers.command = take;
  handlers.plugins.push_back(shell::Plugin{"notification", nullptr, take, nullptr});
  std::optional<shell::Reply> reply;
  shell::dispatch_page_call(app, handlers, allow, caller, window, body,
                            shell::Responder([&reply](shell::Reply r) { reply = std::move(r); }));
  require(reply.has_value());

  const util::Result<shell::PageCall> call = shell::parse_page_call(body);
  if (!call) {
    require(reached.empty() && !reply->ok && reply->error == shell::kMalformedCall);
    return 0;
  }
  const std::string& command = call->command;
  const bool framed = caller.child_frames != 0 || caller.subframe_loaded;
  const util::Status allowed = allow.check(command, window, shell::is_local_content(page));
  const bool owned = signature_of(command) != nullptr;
  if (framed || !allowed || !owned) {
    require(reached.empty() && !reply->ok);
    const std::string expected = framed    ? shell::command_not_allowed_with_frames(command)
                                 : !allowed ? allowed.error()
                                            : shell::command_not_found(command);
    require(reply->error == expected);
    require(expected == shell::command_not_allowed_with_frames(command) ||
            expected == shell::command_not_allowed(command) ||
            expected == shell::command_not_allowed_in_window(command, window) ||
            expected == shell::command_not_allowed_remote(command) || expected == shell::command_not_found(command));
    return 0;
  }
  require(reply->ok && reached.size() == 1);
  require(reached[0].command == command && reached[0].args == call->args && reached[0].window_label == window);
  return 0;
}
