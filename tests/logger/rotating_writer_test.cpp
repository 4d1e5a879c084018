/*
 * Drives RotatingWriter in a temporary directory with an injected clock, so the time in each
 * rotated file's name is known to the millisecond. The tests write records that cross a small size
 * limit, call Sync, then compare the exact set of file names and the contents of the live and
 * gzipped files. Time moves only through advance, so rotations without it fall in the same
 * millisecond.
 */
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "logger/rotating_writer.h"

namespace telvaro::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A missing file reads as an empty string.
std::string readPlain(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed open returns a marker text, so the comparison fails and shows the path. gzread gives 0
// at the end and -1 on an error; both end the loop.
std::string readGz(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return "<cannot open " + p.string() + ">";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("telvaro-rotate-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    now_ = util::FromLocal(2024, 5, 1, 10, 20, 30, 123'000'000);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A limit of 0 is off: the tests that leave backups and days at 0 keep all their rotated files.
  // The clock captures this, so a writer must not outlive the fixture, and it sees later advance
  // calls.
  RotatingWriter::Options opts(int64_t maxBytes, int64_t backups = 0, int64_t days = 0) {
    RotatingWriter::Options o;
    o.file = (dir_ / "app.log").string();
    o.max_size_bytes = maxBytes;
    o.max_backups = backups;
    o.max_age_days = days;
    o.now = [this] { return now_ + milliseconds(nowMs_.load()); };
    return o;
  }
  // Moves the injected clock forward.
  void advance(milliseconds d) { nowMs_ += d.count(); }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
  util::Time now_;
  std::atomic<int64_t> nowMs_{0};
};

TEST_F(RotatingWriterTest, RotatesWithTimeNamesAndGzipsWithoutLoss) {
  const std::string a(60, 'a'), b(60, 'b'), c(60, 'c');
  {
    RotatingWriter w(opts(100));
    ASSERT_TRUE(w.Write(a).ok());
    ASSERT_TRUE(w.Write(b).ok());  // 120 > 100: a goes aside at 10:20:30.123
    ASSERT_TRUE(w.Write(c).ok());  // same millisecond: the next name is one ms later
    // The writer is still alive when the names are checked, and the set holds no uncompressed
    // backup, so Sync has to wait for the compression too.
    w.Sync();
    EXPECT_EQ(names(), (std::set<std::string>{"app.log", "app-2024-05-01T10-20-30.123.log.gz",
                                              "app-2024-05-01T10-20-30.124.log.gz"}));
  }
  EXPECT_EQ(readGz(dir_ / "app-2024-05-01T10-20-30.123.log.gz"), a);
  EXPECT_EQ(readGz(dir_ / "app-2024-05-01T10-20-30.124.log.gz"), b);
  EXPECT_EQ(readPlain(dir_ / "app.log"), c);
}

TEST_F(RotatingWriterTest, BackupNameInsertsLocalTimeBeforeExtension) {
  // The nanoseconds are cut to milliseconds: 123'456'789 becomes .123.
  const util::Time t = util::FromLocal(2024, 5, 1, 10, 20, 30, 123'456'789);
  EXPECT_EQ(RotatingWriter::BackupName("data/logs/app.log", t), "data/logs/app-2024-05-01T10-20-30.123.log");
  EXPECT_EQ(RotatingWriter::BackupName("app.log", t), "app-2024-05-01T10-20-30.123.log");
  // The dot belongs to the directory, so this name has no extension and the time goes at the end.
  // Below, only the last dot of a.b.txt counts.
  EXPECT_EQ(RotatingWriter::BackupName("logs.d/app", t), "logs.d/app-2024-05-01T10-20-30.123");
  EXPECT_EQ(RotatingWriter::BackupName("a.b.txt", t), "a.b-2024-05-01T10-20-30.123.txt");
}

TEST_F(RotatingWriterTest, KeepsOnlyTheNewestBackups) {
  {
    RotatingWriter w(opts(10, /*backups=*/2));
    // Two 8-byte records exceed the limit of 10, so every write after the first rotates. Record i
    // is written at T+i s and moves record i-1 aside: '3' is named at T+4 s, 10:20:34, and '4' at
    // 10:20:35.
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(w.Write(std::string(8, static_cast<char>('0' + i))).ok());
      advance(std::chrono::seconds(1));
    }
    w.Sync();
  }
  // Six records, five rotations: the two newest rotated files and the live one remain.
  EXPECT_EQ(names(), (std::set<std::string>{"app.log", "app-2024-05-01T10-20-34.123.log.gz",
                                            "app-2024-05-01T10-20-35.123.log.gz"}));
  EXPECT_EQ(readGz(dir_ / "app-2024-05-01T10-20-34.123.log.gz"), std::string(8, '3'));
  EXPECT_EQ(readGz(dir_ / "app-2024-05-01T10-20-35.123.log.gz"), std::string(8, '4'));
  EXPECT_EQ(readPlain(dir_ / "app.log"), std::string(8, '5'));
}

TEST_F(RotatingWriterTest, DeletesBackupsOlderThanMaxAge) {
  RotatingWriter w(opts(10, /*backups=*/0, /*days=*/1));
  ASSERT_TRUE(w.Write("first...").ok());
  ASSERT_TRUE(w.Write("second..").ok());  // first rotated at T
  w.Sync();
  // A backup is dated by its rotation, not by when its data was written. The second record is
  // named 47 hours after 1 May 10:20:30, on 3 May at 09:20:30, and stays, while the first is by
  // then 47 hours old.
  advance(std::chrono::hours(47));
  ASSERT_TRUE(w.Write("third...").ok());  // second rotated at T+47h; first is older than a day
  w.Sync();
  EXPECT_EQ(names(), (std::set<std::string>{"app.log", "app-2024-05-03T09-20-30.123.log.gz"}));
}

TEST_F(RotatingWriterTest, OversizedRecordIsWrittenWholeAndExistingFileRotatesAtOpen) {
  std::ofstream(dir_ / "app.log") << std::string(90, 'o');            // left by an earlier run
  std::ofstream(dir_ / "app-2024-04-30T08-00-00.000.log") << "older";  // rotated, never compressed
  std::ofstream(dir_ / "app-notes.log") << "not ours";                 // not a rotation name
  const std::string big(50, 'B');
  {
    RotatingWriter w(opts(40));
    ASSERT_TRUE(w.Write(big).ok());  // 90 + 50 > 40: the old file goes aside first
    ASSERT_TRUE(w.Write("x").ok());  // the big record filled the new file: rotate again
    w.Sync();
  }
  // The leftover from 30 April is compressed under its own time. app-notes.log shares the prefix
  // and extension but carries no time, so it is left alone.
  EXPECT_EQ(names(), (std::set<std::string>{"app.log", "app-notes.log", "app-2024-04-30T08-00-00.000.log.gz",
                                            "app-2024-05-01T10-20-30.123.log.gz",
                                            "app-2024-05-01T10-20-30.124.log.gz"}));
  EXPECT_EQ(readGz(dir_ / "app-2024-04-30T08-00-00.000.log.gz"), "older");
  EXPECT_EQ(readGz(dir_ / "app-2024-05-01T10-20-30.123.log.gz"), std::string(90, 'o'));
  EXPECT_EQ(readGz(dir_ / "app-2024-05-01T10-20-30.124.log.gz"), big);
  EXPECT_EQ(readPlain(dir_ / "app.log"), "x");
  EXPECT_EQ(readPlain(dir_ / "app-notes.log"), "not ours");
}

TEST_F(RotatingWriterTest, BareFileNameRotatesInWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  {
    RotatingWriter::Options o = opts(10);
    o.file = "bare.log";
    RotatingWriter w(std::move(o));
    // EXPECT rather than ASSERT, so that a failure still reaches the line that restores the
    // working directory. The inner block ends the writer before that, while its relative name is
    // still valid.
    EXPECT_TRUE(w.Write("12345678").ok());
    EXPECT_TRUE(w.Write("abcdefgh").ok());
    w.Sync();
  }
  fs::current_path(cwd);
  EXPECT_EQ(names(), (std::set<std::string>{"bare.log", "bare-2024-05-01T10-20-30.123.log.gz"}));
  EXPECT_EQ(readGz(dir_ / "bare-2024-05-01T10-20-30.123.log.gz"), "12345678");
}

TEST_F(RotatingWriterTest, UnwritablePathFailsAndRecovers) {
  RotatingWriter::Options o = opts(100);
  o.file = (dir_ / "missing" / "app.log").string();
  RotatingWriter w(std::move(o));
  // Constructing the writer reports nothing about the missing directory, and the writer does not
  // create it; the error comes from Write.
  Status st = w.Write("lost\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), ErrCode::kIO);
  fs::create_directories(dir_ / "missing");
  ASSERT_TRUE(w.Write("kept\n").ok());
  // Read without Sync, with the writer still open: the bytes are in the file once Write returns.
  // The failed record is not written later.
  EXPECT_EQ(readPlain(dir_ / "missing" / "app.log"), "kept\n");
}

}  // namespace
}  // namespace telvaro::logger
