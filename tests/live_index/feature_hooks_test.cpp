/*
 * Checks the registry that edits ask where to write, through route, and tell afterwards what was
 * written, through notify. A recording hook answers with a path that carries its own tag and
 * appends what it hears to a vector shared under one mutex, so a test can see both who answered
 * and in which order the hooks were told. The later tests register hooks while other threads route
 * and notify, and then follow the frecency hook from project load to the scores read back from
 * disk for ranking.
 */
#include "live_index/version/feature_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "live_index/build/load.h"
#include "live_index/ranking/frecency.h"
#include "support/support.h"

namespace tessarin::live_index {
namespace {

WriteRouteRequest request_for(const std::string& path) {
  return WriteRouteRequest{path, "/repo/" + path, "/repo", std::nullopt};
}

// Records what it hears; routes to its own tag when asked to.
class RecordingHook final : public FeatureHook {
 public:
  // `heard` and `mu` are borrowed and must outlive the hook. The tests declare them before the
  // registry, so they are destroyed after it.
  RecordingHook(std::string tag, bool routes, std::vector<std::string>* heard, std::mutex* mu)
      : tag_(std::move(tag)), routes_(routes), heard_(heard), mu_(mu) {}
  bool routes() const override { return routes_; }
  Result<WriteRoute> route_write(const WriteRouteRequest& request) const override {
    // This tag turns the hook into one that fails, for the test of routing errors.
    if (tag_ == "refuse") return Error("working directory is not a recognized worktree");
    // The write moves under the tag while the indexed path stays the original: tag "worktree" and
    // path "a.rs" give "/worktree/a.rs" and "/repo/a.rs".
    return WriteRoute{"/" + tag_ + "/" + request.path, request.absolute_path, true};
  }
  void after_write(const WriteRouteRequest& request, const std::filesystem::path& written) const override {
    // Hooks registered together share one vector, and notify may run on several threads at once.
    std::lock_guard lock(*mu_);
    heard_->push_back(tag_ + ":" + request.path + "@" + written.string());
  }

 private:
  std::string tag_;
  bool routes_;
  std::vector<std::string>* heard_;
  std::mutex* mu_;
};

TEST(FeatureHooks, AFreshRegistryRoutesToTheResolvedPathAndDoesNothingAfter) {
  FeatureHookRegistry registry;
  // The one hook present is the default one, which is why later counts are one higher than the
  // number of hooks added.
  ASSERT_EQ(registry.hooks().size(), 1u);
  auto route = registry.route(request_for("src/a.rs"));
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(route->wrote_to, "/repo/src/a.rs");
  EXPECT_EQ(route->indexed_path, "/repo/src/a.rs");
  EXPECT_FALSE(route->rerouted);
  // Nothing is compared afterwards; the call only has to return normally.
  registry.notify(request_for("src/a.rs"), "/repo/src/a.rs");
}

TEST(FeatureHooks, TheLastRoutingHookAnswersWhateverIsRegisteredAfterItAndEveryHookHears) {
  std::vector<std::string> heard;
  std::mutex mu;
  FeatureHookRegistry registry;
  registry.add(std::make_shared<RecordingHook>("frecency", false, &heard, &mu));
  registry.add(std::make_shared<RecordingHook>("worktree", true, &heard, &mu));
  EXPECT_EQ(registry.route(request_for("a.rs"))->wrote_to, "/worktree/a.rs");
  // A non-routing hook registered last leaves routing where it was.
  registry.add(std::make_shared<RecordingHook>("late", false, &heard, &mu));
  EXPECT_EQ(registry.route(request_for("a.rs"))->wrote_to, "/worktree/a.rs");
  // A later routing hook takes over.
  registry.add(std::make_shared<RecordingHook>("second", true, &heard, &mu));
  EXPECT_EQ(registry.route(request_for("a.rs"))->wrote_to, "/second/a.rs");

  // Each hook hears the path passed to notify, in the order of registration and whether or not it
  // routes. The path is deliberately the worktree one, although "second" would now answer the
  // route, so notify must not work the path out again.
  registry.notify(request_for("a.rs"), "/worktree/a.rs");
  EXPECT_EQ(heard, (std::vector<std::string>{"frecency:a.rs@/worktree/a.rs", "worktree:a.rs@/worktree/a.rs",
                                             "late:a.rs@/worktree/a.rs", "second:a.rs@/worktree/a.rs"}));
}

TEST(FeatureHooks, ARoutingErrorComesBackUnchanged) {
  std::vector<std::string> heard;
  std::mutex mu;
  FeatureHookRegistry registry;
  registry.add(std::make_shared<RecordingHook>("refuse", true, &heard, &mu));
  auto route = registry.route(request_for("a.rs"));
  ASSERT_FALSE(route.ok());
  EXPECT_EQ(route.error().message(), "working directory is not a recognized worktree");
  // Asking for a route must not notify anyone, least of all when it fails.
  EXPECT_TRUE(heard.empty());
}

TEST(FeatureHooks, EditsAskAndNotifyFromManyThreadsWhileHooksAreRegistered) {
  std::vector<std::string> heard;
  std::mutex mu;
  FeatureHookRegistry registry;
  // Holds the threads back until all eight exist, so that their calls overlap with the
  // registrations below.
  std::atomic<bool> go{false};
  std::atomic<int> routed_elsewhere{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        auto req = request_for("f" + std::to_string(t));
        auto route = registry.route(req);
        // Inside the thread's lambda a fatal assertion leaves only that lambda; the other threads
        // and the test body go on.
        ASSERT_TRUE(route.ok());
        if (route->rerouted) ++routed_elsewhere;
        registry.notify(req, route->wrote_to);
      }
    });
  }
  go = true;
  // Added after the start flag, so a running thread may see neither new hook, one or both. The
  // number of notices is therefore not fixed, and only their form is checked.
  registry.add(std::make_shared<RecordingHook>("frecency", false, &heard, &mu));
  registry.add(std::make_shared<RecordingHook>("worktree", true, &heard, &mu));
  // All threads must be joined before `heard` is read below without the lock.
  for (auto& th : threads) th.join();
  EXPECT_EQ(registry.hooks().size(), 3u);
  // Every notice a hook heard was whole; the worktree hook answers once it is in.
  for (const auto& h : heard) EXPECT_NE(h.find('@'), std::string::npos);
  EXPECT_EQ(registry.route(request_for("x"))->wrote_to, "/worktree/x");
}

TEST(FeatureHooks, TheProjectLoadRegistersTheFrecencyHookOnceAndItRecordsTheNamedPath) {
  testkit::TempDir dir;
  dir.write("src/lib.rs", "pub fn a() {}\n");
  ASSERT_TRUE(load_project(dir.path()).ok());
  // The second load is the point of the test: it must not add another frecency hook.
  ASSERT_TRUE(load_project(dir.path()).ok());
  const auto hooks = feature_hook_registry().hooks();
  auto count_named = [&](std::string_view name) {
    int n = 0;
    // typeid of the dereferenced pointer gives the dynamic type. Its name is
    // implementation-defined and may be mangled, so the class name is searched for and not
    // compared whole.
    for (const auto& h : hooks) n += std::string_view(typeid(*h).name()).find(name) != std::string_view::npos;
    return n;
  };
  EXPECT_EQ(count_named("FrecencyWriteHook"), 1);
  EXPECT_EQ(count_named("DefaultWriteHook"), 1);
  EXPECT_NE(std::string_view(typeid(*hooks.front()).name()).find("DefaultWriteHook"), std::string_view::npos);

  // A separate instance, called directly and not through the registry, so the score found below
  // comes from this one after_write call.
  const auto hook = make_frecency_write_hook();
  const WriteRouteRequest req{"src/lib.rs", dir.path() / "src/lib.rs", dir.path(), std::nullopt};
  EXPECT_FALSE(hook->routes());
  EXPECT_EQ(hook->route_write(req)->wrote_to, dir.path() / "src/lib.rs");
  hook->after_write(req, dir.path() / "src/lib.rs");
  const std::string paths[] = {"src/lib.rs"};
  auto ranking = load_frecency_for_ranking(dir.path(), paths, frecency_now());
  ASSERT_TRUE(ranking.ok());
  // Two layers are checked: ok() says that the load did not fail, has_value() that it found
  // something to rank with.
  ASSERT_TRUE(ranking->has_value());
  EXPECT_TRUE((*ranking)->scores.find("src/lib.rs").has_value());
}

}  // namespace
}  // namespace tessarin::live_index
