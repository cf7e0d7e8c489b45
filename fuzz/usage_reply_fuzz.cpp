// The usage helper's output as the console reads it: reply lines under a line limit, then
// each reply's shape. The first byte picks the limit and the second how the reads split the
// output. The replies do not depend on how the reads split the bytes, and they are those of
// the output cut at its line feeds; a sentence ends the reading and is one of the reader's
// own; a reply is "data" only as the object of {"ok": true}; every value read, written again
// as the console writes its lines, reads back as itself.
#include <algorithm>

#include "fuzz_support.hpp"
#include "usage/lines.hpp"
#include "usage/usage.hpp"
#include "util/json_text.hpp"

namespace usage = halvenor::usage;
using halvenor::fuzz::require;

namespace {

using Items = std::vector<usage::ReplyItem>;

// The reader's road: reads of at most `room()` bytes, their sizes drawn from `pattern`.
Items read_in_pieces(std::string_view output, std::size_t limit, std::uint8_t pattern) {
  usage::ReplyLines lines(limit);
  Items items;
  std::uint32_t draw = pattern * 2654435761u + 1;
  for (;;) {
    if (std::optional<usage::ReplyItem> item = lines.next()) {
      const bool last = std::holds_alternative<std::string>(*item);
      items.push_back(std::move(*item));
      if (last) return items;
      continue;
    }
    if (output.empty()) {
      items.emplace_back(std::string(lines.at_end()));
      return items;
    }
    draw = draw * 1103515245u + 12345u;
    const std::size_t piece = std::min({output.size(), lines.room(), std::size_t{1} + (draw >> 16) % 97});
    require(piece > 0);
    lines.append(output.substr(0, piece));
    output.remove_prefix(piece);
  }
}

// The same output cut at its line feeds all at once.
Items cut_at_line_feeds(std::string_view output, std::size_t limit) {
  Items items;
  for (;;) {
    const std::size_t lf = output.find('\n');
    if (lf == std::string_view::npos) {
      const std::string_view end = output.size() > limit ? usage::kTooLarge
                                   : output.empty()       ? usage::kStoppedResponding
                                                          : usage::kIncomplete;
      items.emplace_back(std::string(end));
      return items;
    }
    if (lf + 1 > limit) {
      items.emplace_back(std::string(usage::kTooLarge));
      return items;
    }
    std::optional<nlohmann::json> value = halvenor::util::parse_json_text(output.substr(0, lf + 1));
    if (!value) {
      items.emplace_back(std::string(usage::kInvalid));
      return items;
    }
    items.emplace_back(std::move(*value));
    output.remove_prefix(lf + 1);
  }
}

bool one_of_the_reader_sentences(const std::string& text) {
  return text == usage::kStoppedResponding || text == usage::kTooLarge || text == usage::kInvalid ||
         text == usage::kIncomplete;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = data[0] == 0xff ? usage::kReplyLineLimit : std::size_t{1} + data[0] * std::size_t{16};
  const std::string_view output = halvenor::fuzz::text_of(data + 2, size - 2);

  const Items items = read_in_pieces(output, limit, data[1]);
  require(items == cut_at_line_feeds(output, limit));

  for (std::size_t i = 0; i < items.size(); ++i) {
    const usage::ReplyItem& item = items[i];
    const halvenor::util::Result<nlohmann::json> reply = usage::reply_data(item);
    if (const auto* sentence = std::get_if<std::string>(&item)) {
      require(i + 1 == items.size() && one_of_the_reader_sentences(*sentence));
      require(!reply && reply.error() == *sentence);
      continue;
    }
    const nlohmann::json& value = std::get<nlohmann::json>(item);
    if (reply) {
      require(value.is_object() && value.at("ok") == true && value.at("data").is_object() && *reply == value.at("data"));
    } else if (value.is_object() && value.contains("error") && value.at("error").is_string()) {
      require(reply.error() == value.at("error").get<std::string>());
      require(!(value.contains("ok") && value.at("ok") == true && value.contains("data") && value.at("data").is_object()));
    } else {
      require(reply.error() == usage::kInvalid);
    }

    const std::string line = usage::request_line(value);
    require(line.ends_with('\n') && line.find('\n') == line.size() - 1);
    if (line.size() <= limit) {
      usage::ReplyLines again(limit);
      again.append(line);
      const std::optional<usage::ReplyItem> read_back = again.next();
      require(read_back && *read_back == item);
      require(!again.next() && again.at_end() == usage::kStoppedResponding);
    }
  }
  return 0;
}
