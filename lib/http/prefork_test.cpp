// Serving processes: the first child to end ends them all with its reason,
// and no child outlives the watching parent.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "lib/http/prefork.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// No child of this process is left, running or unreaped.
bool noChildrenLeft() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// A pipe on which each child tells its pid.
struct Roles {
  int pids[2] = {-1, -1};
  Roles() { EXPECT_EQ(::pipe(pids), 0); }
  ~Roles() {
    for (int fd : pids) {
      if (fd >= 0) ::close(fd);
    }
  }
  void tell() const {
    const pid_t me = ::getpid();
    (void)!::write(pids[1], &me, sizeof me);
  }
  // Waits for `n` children to tell.
  std::vector<pid_t> told(std::size_t n) const {
    std::vector<pid_t> v(n);
    for (auto& p : v) EXPECT_EQ(::read(pids[0], &p, sizeof p), static_cast<ssize_t>(sizeof p));
    return v;
  }
  // Once every child is gone: the pids told, which need not be all of them
  // (a child stopped early may never have run as far as telling).
  std::vector<pid_t> toldBeforeTheEnd() {
    ::close(pids[1]);
    pids[1] = -1;
    std::vector<pid_t> v;
    pid_t p = 0;
    while (::read(pids[0], &p, sizeof p) == static_cast<ssize_t>(sizeof p)) v.push_back(p);
    return v;
  }
};

TEST(Prefork, TheFirstChildToEndGivesTheReasonAndTheOthersAreStopped) {
  Roles roles;
  const pid_t parent = ::getpid();
  int hooks_in_child = 0;
  ForkHooks hooks;
  hooks.in_child = [&] { ++hooks_in_child; };
  auto r = serve_in_processes(
      4,
      [&]() -> std::expected<void, std::string> {
        roles.tell();
        EXPECT_NE(::getpid(), parent);
        if (hooks_in_child != 1) return std::unexpected(std::string("the child hook did not run once"));
        return std::unexpected("accept tcp 127.0.0.1:8080: out of luck in " + std::to_string(::getpid()));
      },
      hooks);
  ASSERT_FALSE(r.has_value());
  const auto pids = roles.toldBeforeTheEnd();
  EXPECT_LE(pids.size(), 4U);
  bool named = false;
  for (pid_t p : pids) named = named || r.error() == "accept tcp 127.0.0.1:8080: out of luck in " + std::to_string(p);
  EXPECT_TRUE(named) << r.error();
  EXPECT_TRUE(noChildrenLeft());
  EXPECT_EQ(hooks_in_child, 0) << "child hooks must not run in the parent";
}

TEST(Prefork, OneEndingLeavesTheRestStoppedEvenWhileTheyServe) {
  Roles roles;
  int forked = 0;
  ForkHooks hooks;
  hooks.in_parent = [&] { ++forked; };
  auto r = serve_in_processes(
      3,
      [&]() -> std::expected<void, std::string> {
        roles.tell();
        // The first child forked stops normally; the others serve forever.
        if (forked == 0) {
          std::this_thread::sleep_for(50ms);
          return {};
        }
        for (;;) ::pause();
      },
      hooks);
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(forked, 3);
  const auto pids = roles.toldBeforeTheEnd();
  EXPECT_FALSE(pids.empty());  // the one that stopped told first
  for (pid_t p : pids) EXPECT_NE(::kill(p, 0), 0) << "process " << p << " still exists";
  EXPECT_TRUE(noChildrenLeft());
}

TEST(Prefork, AChildKilledBySignalIsNamedWithHowItEnded) {
  auto r = serve_in_processes(2, []() -> std::expected<void, std::string> {
    // A signal no handler can catch, so the ending is the same in the
    // sanitizer builds, whose runtime handles the crash signals itself.
    ::raise(SIGKILL);
    for (;;) ::pause();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("serving process ")) << r.error();
  EXPECT_NE(r.error().find("killed by signal 9 (Killed)"), std::string::npos) << r.error();
  EXPECT_TRUE(noChildrenLeft());
}

TEST(Prefork, ChildrenDieWithTheirParent) {
  // This process adopts the orphans, so it can reap them and see how they died.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Roles roles;
  const pid_t watcher = ::fork();
  ASSERT_GE(watcher, 0);
  if (watcher == 0) {
    (void)serve_in_processes(3, [&]() -> std::expected<void, std::string> {
      roles.tell();
      for (;;) ::pause();
    });
    _exit(0);
  }
  const auto pids = roles.told(3);
  ASSERT_EQ(::kill(watcher, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
  for (pid_t p : pids) {
    ASSERT_EQ(::waitpid(p, &status, 0), p) << "serving process " << p;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "serving process " << p;
  }
  EXPECT_TRUE(noChildrenLeft());
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace http
