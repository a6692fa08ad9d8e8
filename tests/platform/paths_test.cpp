// ctest-labels: platform
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/paths.h"

namespace platform {
namespace {

// Sets or unsets an environment variable for the life of the guard.
class EnvGuard {
 public:
  // Copies the old value before changing the variable, since setenv or unsetenv may invalidate the
  // pointer from getenv. A nullopt value unsets the variable, while "" sets it to empty; the cases
  // below need both.
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Deletes whatever an earlier run left at the path but does not create it, so EnsureDirectory has
// to make the base directory too.
std::string Scratch(const std::string& name) {
  const char* base = std::getenv("MORVANE_TEST_TMP");
  // The TempDir() temporary lives until the end of this full expression, so its c_str() is still
  // valid when copied.
  std::string dir = std::string(base ? base : testing::TempDir().c_str()) + "/" + name;
  std::filesystem::remove_all(dir);
  return dir;
}

TEST(Paths, DefaultStateDirectoryFollowsTheEnvironment) {
  using Env = std::optional<std::string>;
  // The order is root, then xdgState, then home. An empty value counts as unset, and trailing
  // slashes are dropped before a suffix is added: "/x/state/" gives "/x/state/morvane".
  struct Case {
    Env root, xdgState, home;
    std::string expected;
  } cases[] = {
      {"/srv/morvane", "/x/state", "/home/u", "/srv/morvane"},
      {"/srv/morvane//", std::nullopt, "/home/u", "/srv/morvane"},
      {std::nullopt, "/x/state", "/home/u", "/x/state/morvane"},
      {"", "/x/state/", "/home/u", "/x/state/morvane"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/state/morvane"},
      {std::nullopt, "", "/home/u", "/home/u/.local/state/morvane"},
      // A relative XDG value is not to be used.
      {std::nullopt, "state", "/home/u", "/home/u/.local/state/morvane"},
  };
  for (const Case& c : cases) {
    EnvGuard root("MORVANE_ROOT", c.root);
    EnvGuard state("XDG_STATE_HOME", c.xdgState);
    EnvGuard home("HOME", c.home);
    EXPECT_EQ(DefaultStateDirectory(), c.expected) << c.expected;
  }
}

TEST(Paths, UserConfigDirectoryFollowsTheEnvironment) {
  {
    EnvGuard config("XDG_CONFIG_HOME", "/x/config");
    EXPECT_EQ(UserConfigDirectory(), "/x/config/morvane");
  }
  EnvGuard config("XDG_CONFIG_HOME", std::nullopt);
  EnvGuard home("HOME", "/home/u");
  EXPECT_EQ(UserConfigDirectory(), "/home/u/.config/morvane");
}

TEST(Paths, SetStateDirectoryChoosesTheRunDirectory) {
  SetStateDirectory("/var/lib/morvane/");
  EXPECT_EQ(StateDirectory(), "/var/lib/morvane");
  EXPECT_EQ(RunDirectory(), "/var/lib/morvane/run");
  {
    EnvGuard root("MORVANE_ROOT", "/srv/m");
    SetStateDirectory("");  // back to the default
    EXPECT_EQ(StateDirectory(), "/srv/m");
    EXPECT_EQ(RunDirectory(), "/srv/m/run");
  }
  // Repeated after the guard has put MORVANE_ROOT back, so later tests do not inherit a directory
  // chosen here.
  SetStateDirectory("");
}

TEST(Paths, EnsureDirectoryMakesPrivateParents) {
  std::string base = Scratch("ensure");
  std::string deep = base + "/a/b/c";
  mode_t old = umask(0);  // the mode must not depend on the caller's umask
  EXPECT_EQ(EnsureDirectory(deep, 0700), 0);
  // The umask belongs to the whole process, so it is restored before the loop, where a failing
  // ASSERT_EQ would leave the test early.
  umask(old);
  for (const std::string& dir : {base, base + "/a", deep}) {
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_EQ(EnsureDirectory(deep + "/", 0700), 0);  // already there
  std::ofstream(base + "/file") << "x";
  // A regular file gives ENOTDIR both in the middle of the path and as its last component.
  EXPECT_EQ(EnsureDirectory(base + "/file/sub", 0700), ENOTDIR);
  EXPECT_EQ(EnsureDirectory(base + "/file", 0700), ENOTDIR);
  EXPECT_EQ(EnsureDirectory("", 0700), ENOENT);
}

TEST(Paths, IsSafePathComponent) {
  using namespace std::string_view_literals;
  struct Case {
    // A string_view keeps embedded NULs: "a\0b"sv has length 3, whereas a plain C string would end
    // after "a" and pass as safe.
    std::string_view name;
    bool safe;
  } cases[] = {
      {"CAPI201", true},
      {"MORVANE", true},
      {"COM3", true},
      {"a.b", true},
      {".hidden", true},
      {std::string_view("x\\y"), true},  // only '/' separates on Linux
      {"", false},
      {".", false},
      {"..", false},
      {"a..b", false},
      {"../etc", false},
      {"/etc/passwd", false},
      {"a/b", false},
      {"a\0b"sv, false},
      {"\0"sv, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafePathComponent(c.name), c.safe) << c.name;
  // The length limit is inclusive: 255 characters pass and 256 do not, matching the usual Linux
  // file name limit.
  EXPECT_TRUE(IsSafePathComponent(std::string(255, 'x')));
  EXPECT_FALSE(IsSafePathComponent(std::string(256, 'x')));
}

}  // namespace
}  // namespace platform
