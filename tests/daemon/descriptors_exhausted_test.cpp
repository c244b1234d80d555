// A process with no descriptor left still runs ordinary virtual code:
// the daemon is driven out of descriptors on purpose, and nothing built
// into this tree may stop it for that alone.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>

#include <gtest/gtest.h>

namespace {

struct Shape {
  virtual int sides() const = 0;

 protected:
  ~Shape() = default;
};

// A type no other code touches, so the first check of its vtable falls in
// the moment descriptors have run out.
template <int N>
struct Polygon final : Shape {
  explicit Polygon(int scale) : scale_(scale) {}
  int sides() const override { return N * scale_; }
  int scale_;
};

TEST(DescriptorsExhausted, AVirtualCallWithNoDescriptorLeftRuns) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit rl{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(3);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    alignas(Polygon<7>) unsigned char mem[sizeof(Polygon<7>)];
    const Shape* s = new (mem) Polygon<7>(3);
    ::_exit(s->sides() == 21 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
