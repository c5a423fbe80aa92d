// Who may use a database: a new file is its owner's alone, the shared block
// and the lock file take the file's own mode whatever the umask, and another
// account can neither read the file nor open the shared objects, and is told
// so by open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <gtest/gtest.h>

#include "engine/database.h"
#include "tests/support/child_process.h"
#include "tests/support/shared_objects.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_account.h"

namespace {

struct FileStatus {
  mode_t permissions;
  uid_t owner;
};

FileStatus statusOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid};
}

// Sets the process's umask while it lives.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous(umask(mask)) {}
  ~Umask() { umask(previous); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous;
};

class FileModesTest : public testing::Test {
 protected:
  void TearDown() override { removeSharedObjects(name); }

  // The block and the lock file of the open database.
  std::vector<std::string> objects() const {
    std::vector<std::string> found = sharedObjectsOf(name);
    std::sort(found.begin(), found.end());
    return found;
  }

  TempDir dir;
  std::string name = uniqueName("modes");
  std::string file = dir.file("modes.rvd");
};

struct ModeCase {
  const char* what;
  mode_t umask;
  mode_t fileMode;  // 0: the open creates the file
  mode_t expected;  // of the file and of both objects
};

const ModeCase modeCases[] = {
    {"new file, the usual umask", 022, 0, 0600},
    {"new file, no umask", 0, 0, 0600},
    {"new file, a umask that takes the owner's write", 0277, 0, 0600},
    {"file shared with its group, an owner-only umask", 077, 0660, 0660},
    {"file readable by its group", 077, 0640, 0640},
    {"file that an older build left readable by all", 022, 0644, 0644},
};

TEST_F(FileModesTest, FileAndSharedObjectsTakeTheFilesModeWhateverTheUmask) {
  for (const ModeCase& c : modeCases) {
    SCOPED_TRACE(c.what);
    unlink(file.c_str());
    if (c.fileMode != 0) {
      dbDatabase maker;
      ASSERT_TRUE(maker.open(name.c_str(), file.c_str()));
      maker.close();
      ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
    }
    Umask mask(c.umask);
    dbDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
    EXPECT_EQ(statusOf(file).permissions, c.expected);
    std::vector<std::string> shared = objects();
    ASSERT_EQ(shared.size(), 2u);  // the block (.dm) and the lock file (.in)
    for (const std::string& object : shared) EXPECT_EQ(statusOf(object).permissions, c.expected) << object;
    db.close();
    EXPECT_TRUE(objects().empty());
  }
}

// A lock file left wider than the database file, as an older build made it,
// is narrowed by its owner when the database opens.
TEST_F(FileModesTest, ObjectLeftWiderThanTheFileIsNarrowed) {
  dbDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
  std::vector<std::string> shared = objects();
  db.close();
  ASSERT_EQ(shared.size(), 2u);
  const std::string& lockFile = shared[1];
  ASSERT_TRUE(lockFile.ends_with(".in"));
  {
    Umask mask(0);
    int fd = creat(lockFile.c_str(), 0666);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
  EXPECT_EQ(statusOf(lockFile).permissions, 0600u);
  db.close();
}

// What another account of the machine may do with a database made by root
// for its owner: neither read its file nor open its block or lock file, and
// an open fails with a message that says why, leaving nothing behind.
TEST_F(FileModesTest, AnotherAccountCanNeitherReadTheFileNorOpenTheSharedObjects) {
  if (!TestAccount::canBeMade()) GTEST_SKIP() << "run as root to make the second account this test needs (useradd)";
  TestAccount other;
  // The folder lets the account reach the file: the file's mode alone keeps it out.
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  const std::string refusedWrite = "readwrite: refused: This account may not write the database file " + file +
                                   ": Permission denied";
  const std::string refusedRead = "readonly: refused: This account may not read the database file " + file +
                                  ": Permission denied";
  auto attempt = [&](const std::vector<std::string>& shared) {
    std::vector<std::string> args{name, file};
    args.insert(args.end(), shared.begin(), shared.end());
    ChildProcess child("other_account", args, {}, &other.account());
    std::vector<std::string> lines;
    for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) lines.push_back(line);
    EXPECT_EQ(child.wait(), 0);
    return lines;
  };

  // Nobody has the database open: the refusal creates nothing.
  {
    dbDatabase db;
    ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
    db.close();
  }
  EXPECT_EQ(statusOf(file).permissions, 0600u);
  EXPECT_EQ(attempt({}), (std::vector<std::string>{"file: EACCES", refusedWrite, refusedRead}));
  EXPECT_TRUE(objects().empty());

  // The owner has it open: the account may open neither object.
  dbDatabase db;
  ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
  std::vector<std::string> shared = objects();
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(attempt(shared),
            (std::vector<std::string>{"file: EACCES", "object: EACCES", "object: EACCES", refusedWrite, refusedRead}));
  EXPECT_EQ(objects(), shared);
  EXPECT_EQ(db.getUserCount(), 1);
  db.close();

  // A database of that account opened by root: what root makes for it is the
  // account's, who opens it beside root.
  ASSERT_EQ(chown(file.c_str(), other.account().uid, other.account().gid), 0);
  ASSERT_TRUE(db.open(name.c_str(), file.c_str()));
  shared = objects();
  ASSERT_EQ(shared.size(), 2u);
  for (const std::string& object : shared) {
    FileStatus status = statusOf(object);
    EXPECT_EQ(status.permissions, 0600u) << object;
    EXPECT_EQ(status.owner, other.account().uid) << object;
  }
  EXPECT_EQ(attempt(shared), (std::vector<std::string>{"file: opened", "object: opened", "object: opened",
                                                       "readwrite: opened", "readonly: opened"}));
  db.close();
}

}  // namespace
