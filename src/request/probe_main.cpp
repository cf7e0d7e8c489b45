// request-probe: reads the JSON arguments object of one `sensor_request` call on standard
// input and prints what the console would do with it, as one line: "ok <payload>" or
// "error <sentence exactly as the page receives it>". Exit status 0 either way; 2 only
// when the input itself is not JSON.
#include "util/json_text.hpp"
#include "request/request.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

using namespace halvenor;

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto arguments = halvenor::util::read_json_text(input);
  if (!arguments) {
    std::cerr << "request-probe: " << arguments.error() << '\n';
    return 2;
  }

  auto decoded = request::decode_sensor_request_arguments(*arguments);
  if (!decoded) {
    std::cout << "error " << decoded.error() << '\n';
    return 0;
  }
  request::Request req = std::move(decoded).value();
  if (auto preview = request::check_preview(req, nullptr); !preview) {
    std::cout << "error " << preview.error() << '\n';
    return 0;
  }
  auto payload = std::move(req).payload();
  if (!payload) {
    std::cout << "error " << payload.error() << '\n';
    return 0;
  }
  std::cout << "ok " << request::compact(*payload) << '\n';
  return 0;
}
