// The local sidecar's routes: twelve GET paths, each workflow alias its own
// route on its partner's body. The bodies run on the blocking pool (the
// freshness guard can block), but for impact's, which stays on the worker
// and awaits its one read job there; unknown paths are 404 and other methods,
// HEAD included, 405. No credential is checked and nothing is admitted or
// refused beyond the query readers' 400, but for a local sidecar whose
// session index_folder moved to another folder: the index then holds that
// folder's project, so every route but /health is a bare 503 until the
// session comes back (a path from this folder's editor would be read here
// and indexed into the other project).
#pragma once

#include <atomic>
#include <memory>

#include "http/router.h"
#include "runtime/runtime.h"
#include "sidecar/handlers/answer.h"
#include "tools/change/impact.h"
#include "tools/core/index_state.h"

namespace tessarin::sidecar {

struct SidecarRoutesState {
  tools::handlers::SidecarContext context;
  // Tells a first build running over the empty placeholder; may be null.
  std::shared_ptr<const tools::IndexStateSource> builds;
  // Set while the session serves another folder's project; may be null.
  std::shared_ptr<const std::atomic<bool>> moved_away;
};

// A body's answer as the reply: a bare status carries no content type.
http::Reply to_http_reply(SidecarAnswer answer);

std::shared_ptr<const http::Router> build_sidecar_router(SidecarRoutesState state, runtime::BlockingPool& pool);

}  // namespace tessarin::sidecar
