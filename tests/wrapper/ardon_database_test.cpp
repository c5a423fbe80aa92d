/*
 * Checks that opening a database by name alone creates name.rvd in the current folder at the size
 * given to the constructor, and records that folder as the working folder. It then checks that a
 * second open, given an explicit path through a symlink, keeps the first folder and reports the
 * path through it. It also checks which folders isSuitableFileSystem accepts.
 */
#include "wrapper/ardon_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

TEST(ArdonDatabaseTest, OpensNameDotRvdInTheWorkingFolder) {
  TempDir dir;
  std::string name = uniqueName("Torvik");
  // The fixed-size arguments are passed straight through; only the first, 1048576 bytes, is
  // checked below, as the size of the new file on disk.
  ardonDatabase db(dbDatabase::accessReadWrite, 1048576, 4194304, 65536, 1);
  EXPECT_TRUE(db.workingFolder().empty());
  ASSERT_TRUE(db.open(name.c_str()));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(db.workingFolder(), cwd);
  EXPECT_EQ(db.getDatabaseName(), name);
  EXPECT_EQ(db.filePath(), std::string(cwd) + "/" + name + ".rvd");
  struct stat st;
  EXPECT_EQ(stat((name + ".rvd").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1048576);
  db.close();

  // The folder is taken once: a later open elsewhere keeps it, and the path
  // is the file's, reached through a link here.
  TempDir other;
  // The link is made in the current folder, so "linked/name.rvd" names the file created by the
  // first open.
  ASSERT_EQ(symlink(dir.path().c_str(), "linked"), 0);
  ASSERT_TRUE(db.open(name.c_str(), ("linked/" + name + ".rvd").c_str()));
  EXPECT_EQ(db.workingFolder(), cwd);
  EXPECT_EQ(db.filePath(), std::string(cwd) + "/" + name + ".rvd");
  db.close();
}

TEST(ArdonDatabaseTest, LocalFileSystemsAreSuitable) {
  TempDir dir;
  EXPECT_TRUE(isSuitableFileSystem(dir.path().c_str()));
  EXPECT_TRUE(isSuitableFileSystem("/dev/shm"));
  EXPECT_FALSE(isSuitableFileSystem("/no/such/folder"));
}

}  // namespace
