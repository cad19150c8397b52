// Fuzzes the log-line reader: the input is a log, split at line feeds.
// Properties: no crash, every id in the session is normalised, every collision
// is a netcar, and an id normalises to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ac_evo_diag/log_sessions.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void require_id(const std::string& id) {
  require(vk::normalize_log_id(id) == id && id.size() == 36);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view log(reinterpret_cast<const char*>(data), size);
  if (auto id = vk::normalize_log_id(log)) require_id(*id);
  vk::LogSessionParser parser;
  for (std::size_t nl; (nl = log.find('\n')) != std::string_view::npos;) {
    parser.add_line(log.substr(0, nl));
    log.remove_prefix(nl + 1);
  }
  if (!log.empty()) parser.add_line(log);
  const vk::LogSession s = parser.finish("log-x.txt");
  for (const auto& car : s.cars) require_id(car.id);
  for (const auto& n : s.netcars) require_id(n.id);
  for (const auto& c : s.collisions) {
    bool found = false;
    for (const auto& n : s.netcars) found = found || n == c;
    require(found);
  }
  if (!s.netcars.empty()) require(s.multiplayer);
  return 0;
}
