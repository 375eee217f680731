/*
 * Exercises VORNFSMkdirP, which creates each missing directory along a path. It is called with the
 * path, a stop pointer, a replace flag, a uid, a gid and a mode, where -1 leaves the owner to the
 * caller and the mode to the umask. Each test works under its own temporary directory from the
 * fixture, reached through Path. The checks cover where the stop pointer lands in the path, errno
 * and VLIBCErrGet after a failure, replacing a regular file when replace is set, modes under a
 * umask, ownership, and refused arguments.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/error.h"
#include "lib/fs.h"
#include "tests/support/files.h"

namespace {

class MkdirP : public testing::Test {
 protected:
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  void MakeFile(const std::string& rel) const { std::ofstream(Path(rel)) << "x"; }
  bool IsDir(const std::string& rel) const { return std::filesystem::is_directory(Path(rel)); }

  vorn::test::TempDir tmp_{"vorn-mkdirp-test"};
  // dir_ is declared after tmp_, so tmp_ already exists when dir_ is initialised from its path.
  const std::string dir_ = tmp_.path();
};

// A regular file where a directory should be: a/b is a file in each case.
TEST_F(MkdirP, ThroughARegularFile) {
  struct Case {
    const char* rel;
    int replace;
    int result;
    int code;
    int err;
    const char* stop;  // what the stop pointer points at
  };
  // Without replace, "a/b/c" fails with ENOTDIR and stop points at "/c", just after the file;
  // "a/b" fails with EEXIST and stop points at the string's end. With replace, the file becomes a
  // directory and the call succeeds.
  const Case cases[] = {
      {"a/b/c", 0, -1, VLIBC_ERR_NOT_DIR, ENOTDIR, "/c"},
      {"a/b", 0, -1, VLIBC_ERR_EXIST, EEXIST, ""},
      {"a/b/", 0, -1, VLIBC_ERR_EXIST, EEXIST, "/"},
      {"a/b/c", 1, 0, 0, 0, ""},
      {"a/b/c/", 1, 0, 0, 0, "/"},
      {"a/b", 1, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + (c.replace ? " replace" : ""));
    // Rebuilds a/b as a file for every case, because the replace cases turn it into a directory.
    std::filesystem::remove_all(Path("a"));
    std::filesystem::create_directory(Path("a"));
    MakeFile("a/b");
    const std::string path = Path(c.rel);
    const char* stop = nullptr;
    // errno is cleared so the errno check reflects this call only.
    errno = 0;
    ASSERT_EQ(VORNFSMkdirP(path.c_str(), &stop, c.replace, -1, -1, -1), c.result);
    ASSERT_NE(stop, nullptr);
    // stop must point into the caller's path buffer, not at a copy of it.
    EXPECT_GE(stop, path.c_str());
    EXPECT_STREQ(stop, c.stop);
    if (c.result < 0) {
      EXPECT_EQ(errno, c.err);
      EXPECT_EQ(VLIBCErrGet(), c.code);
      EXPECT_TRUE(std::filesystem::is_regular_file(Path("a/b")));
    } else {
      EXPECT_TRUE(IsDir(c.rel));
    }
  }
}

TEST_F(MkdirP, ExistingPathIsLeftAsItIs) {
  std::filesystem::create_directories(Path("x/y"));
  ASSERT_EQ(chmod(Path("x/y").c_str(), 0700), 0);
  const std::string path = Path("x/y");
  const char* stop = nullptr;
  // The mode argument 0755 is not applied to a directory that already exists, so its 0700 stays.
  // stop lands on the terminating null.
  EXPECT_EQ(VORNFSMkdirP(path.c_str(), &stop, 0, 0, 0, 0755), 0);
  EXPECT_EQ(stop, path.c_str() + path.size());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A given mode is applied exactly, whatever the umask, which is restored;
// without a mode the umask applies.
TEST_F(MkdirP, ModeAndUmask) {
  // With umask 027, mode 0775 still gives exactly 0775, while mode -1 gives 0777 & ~027 = 0750.
  const mode_t before = umask(027);
  struct Case {
    const char* rel;
    int mode;
    mode_t expected;
  };
  const Case cases[] = {{"m1/m2", 0775, 0775}, {"u1/u2", -1, 0750}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    ASSERT_EQ(VORNFSMkdirP(Path(c.rel).c_str(), nullptr, 0, -1, -1, c.mode), 0);
    // The first two characters name the intermediate directory (m1 or u1); it must get the same
    // mode as the last one.
    const std::string first = Path(std::string(c.rel).substr(0, 2));
    for (const std::string& p : {first, Path(c.rel)}) {
      struct stat st;
      ASSERT_EQ(stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.expected) << p;
    }
    // umask returns the previous mask, so 027 here proves the call restored it; setting 027 again
    // keeps it for the next case.
    EXPECT_EQ(umask(027), 027u);
  }
  umask(before);
}

// Only what the call creates changes hands; -1 stands for the caller's id.
TEST_F(MkdirP, OwnerOfCreatedDirectories) {
  // Giving a directory to another user needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories away";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  std::filesystem::create_directory(Path("old"));
  ASSERT_EQ(
      VORNFSMkdirP(Path("old/new1/new2").c_str(), nullptr, 0, static_cast<int>(nobody->pw_uid), -1, 0755), 0);
  struct Case {
    const char* rel;
    uid_t uid;
    gid_t gid;
  };
  // old existed before the call and keeps root's ids. The two new directories get nobody's uid
  // and, since the gid was -1, the caller's effective gid.
  const Case cases[] = {
      {"old", 0, 0}, {"old/new1", nobody->pw_uid, getegid()}, {"old/new1/new2", nobody->pw_uid, getegid()}};
  for (const Case& c : cases) {
    struct stat st;
    ASSERT_EQ(stat(Path(c.rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid) << c.rel;
    EXPECT_EQ(st.st_gid, c.gid) << c.rel;
  }
}

TEST_F(MkdirP, AbsoluteAndRelativePaths) {
  // A doubled slash in the path is accepted.
  ASSERT_EQ(VORNFSMkdirP(Path("p//q").c_str(), nullptr, 0, -1, -1, -1), 0);
  EXPECT_TRUE(IsDir("p/q"));
  // Relative paths resolve against the working directory, so the test moves into its temp
  // directory and moves back to / afterwards.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  const char* stop = nullptr;
  const char rel[] = "r/s";
  ASSERT_EQ(VORNFSMkdirP(rel, &stop, 0, -1, -1, -1), 0);
  // rel + 3 is the terminating null of "r/s".
  EXPECT_EQ(stop, rel + 3);
  EXPECT_TRUE(IsDir("r/s"));
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(MkdirP, ACreationFailureNamesTheComponent) {
  // The 300-character component fails mkdir with ENAMETOOLONG. "ok", created before it, stays, and
  // stop points at the "/b" that follows the failed component.
  const std::string path = Path("ok/" + std::string(300, 'n') + "/b");
  const char* stop = nullptr;
  EXPECT_EQ(VORNFSMkdirP(path.c_str(), &stop, 0, -1, -1, -1), -1);
  EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_MKDIR);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_STREQ(stop, "/b");
  EXPECT_TRUE(IsDir("ok"));
}

TEST(MkdirPArguments, NullAndEmptyPathsAreRefused) {
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    // The error state is cleared so the check sees only this call's code. stop keeps its value
    // because a refused call never writes it.
    VLIBCErrSet(0, nullptr, 0);
    const char* stop = "untouched";
    EXPECT_EQ(VORNFSMkdirP(path, &stop, 1, -1, -1, 0755), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_PARAM);
    EXPECT_STREQ(stop, "untouched");
  }
}

}  // namespace
