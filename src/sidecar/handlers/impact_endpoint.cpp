#include "sidecar/handlers/impact_endpoint.h"

// g++ 12 pairs the coroutine frames here with the wrong delete once it
// inlines them; asio allocates and frees them with its own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "http/query.h"

namespace tessarin::sidecar {

namespace th = tools::handlers;

std::variant<th::ImpactQuery, QueryRefusal> deserialize_impact_query(std::string_view query) {
  std::optional<std::string> path;
  std::optional<bool> new_file;
  http::QueryRecordReader reader;
  reader.take_path("path", &path, true);
  reader.take_bool("new_file", &new_file);
  if (auto why = reader.read(query)) return QueryRefusal{std::move(*why)};
  return th::ImpactQuery{std::move(*path), new_file.value_or(false)};
}

boost::asio::awaitable<th::ImpactResult> handle_impact(const th::SidecarContext& state, th::ImpactQuery query,
                                                       runtime::BlockingPool* pool) {
  co_return co_await th::compute_file_impact(state, std::move(query), true, true, pool);
}

}  // namespace tessarin::sidecar
