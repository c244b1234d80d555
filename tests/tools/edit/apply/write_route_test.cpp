/*
 * Checks how the route of a write is printed, depending on whether a working directory was given,
 * and which route the process registry yields for a plain request.
 */
#include "tools/edit/apply/write_route.h"

#include <gtest/gtest.h>

namespace tessarin::tools::edit {
namespace {

TEST(WriteRouteLines, ShownOnlyWithAWorkingDirectoryAndAlsoWhenNotRerouted) {
  // The fields are the path written, the indexed path and the rerouted flag, as the printed lines
  // below show.
  const WriteRoute identity{"/repo/src/a.rs", "/repo/src/a.rs", false};
  EXPECT_EQ(format_worktree_route_lines(std::nullopt, identity), "");
  EXPECT_EQ(format_worktree_route_lines(std::string("/repo"), identity),
            "\nworking_directory: /repo\nrerouted: false\nwrote_to: /repo/src/a.rs\nindexed_path: /repo/src/a.rs");
  const WriteRoute moved{"/wt/src/a.rs", "/repo/src/a.rs", true};
  EXPECT_EQ(format_worktree_route_lines(std::string("../wt"), moved),
            "\nworking_directory: ../wt\nrerouted: true\nwrote_to: /wt/src/a.rs\nindexed_path: /repo/src/a.rs");
}

TEST(WriteRouteLines, TheProcessRegistryRoutesToTheResolvedPathWithoutARoutingHook) {
  const WriteRouteRequest req{"src/a.rs", "/repo/src/a.rs", "/repo", std::string("/repo")};
  // With no registry passed, the resolved path from the request must come back for both paths.
  auto route = route_write_through_hooks(req);
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(route->wrote_to, "/repo/src/a.rs");
  EXPECT_EQ(route->indexed_path, "/repo/src/a.rs");
  EXPECT_FALSE(route->rerouted);
}

}  // namespace
}  // namespace tessarin::tools::edit
