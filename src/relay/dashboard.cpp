// The dashboard step hands the address to the dashboard opener with the relay's own seams.
#include "links/dashboard.hpp"
#include "relay/relay.hpp"

namespace halvenor::relay {

util::Status open_dashboard(const shell::App& app, const std::string& address, const Options& options) {
  links::DashboardOptions dashboard;
  dashboard.update_directory = options.update_directory;
  dashboard.bundled_binary = options.bundled_binary;
  dashboard.bridge = options.bridge;
  dashboard.sign_in_limit = options.dashboard_sign_in_limit;
  dashboard.log = options.log;
  return links::open_dashboard(address, app, dashboard);
}

}  // namespace halvenor::relay
