// Run at configure time on a published build's release key (the file named by the argument):
// exit status 0 when the console's own key reader takes it.
#include <fstream>
#include <iterator>
#include <string>

#include "platform/signed_release/key_argument.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return 2;
  const std::string key(std::istreambuf_iterator<char>(in), {});
  return halvenor::platform::updater::native::release::read_key_argument(key) ? 0 : 1;
}
