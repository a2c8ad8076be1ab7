/*
 * Exercises TDeviceFile, which opens a path that must already exist and writes whole buffers into
 * it. The tests use a regular file, a missing path, a file another process holds with flock, FIFOs
 * with and without a reader, a stalled FIFO and a pseudo-terminal; WriteNewFile's create-once
 * rules are checked too. Each test works under a fresh temporary folder from the fixture. Each
 * WriteAll reports Complete, Written and Error, which the tests check after Close or after joining
 * the thread that drains the other end.
 */
#include "platform/devicefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/pty.h"
#include "common/wait.h"
#include "platform/exceptions.h"
#include "platform/filedescriptor.h"

namespace {

using platform::TDeviceFile;
using platform::TDeviceOpenResult;

class DeviceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails the test at once when the temporary folder could not be made, so no test builds paths
    // under an empty root.
    ASSERT_FALSE(dir_.Path().empty());
  }
  std::string Path(const std::string& name) const { return dir_.File(name); }

  // Reads in 4096-byte chunks until read returns 0 (end of file) or a negative error, appending
  // exactly the bytes each read gave.
  static std::string ReadFile(const std::string& path) {
    std::string text;
    platform::TFileDescriptor fd(open(path.c_str(), O_RDONLY));
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd.Get(), buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
    return text;
  }
  // Reads until count bytes arrived or 5 s passed.
  static std::string ReadBytes(int fd, size_t count) {
    std::string text;
    while (text.size() < count) {
      pollfd p{fd, POLLIN, 0};
      // A poll timeout or error stops early, so the caller gets what did arrive and its comparison
      // fails instead of hanging.
      if (poll(&p, 1, 5000) <= 0) break;
      char buffer[4096];
      ssize_t n = read(fd, buffer, sizeof buffer);
      // End of file (all writers gone) or a read error also ends the loop with the bytes gathered
      // so far.
      if (n <= 0) break;
      text.append(buffer, size_t(n));
    }
    return text;
  }

  TTempDir dir_;
};

// The length 26 is passed explicitly so the embedded NUL does not end the string; the line feeds,
// carriage return, NUL and high byte are bytes that terminal output processing could change.
const std::string kBytes("\x1b@line one\nimage\x0a\x0d\x00\xff end\n", 26);

TEST_F(DeviceFile, RegularFileIsWrittenInPlaceWithoutTruncating) {
  std::string path = Path("printer");
  // Nine bytes are put there first, so writing "AB" over them shows the open mode: in place gives
  // "ABevious|", truncating would give "AB", appending "previous|AB".
  ASSERT_EQ(platform::WriteNewFile(path, "previous|"), platform::TNewFileResult::nfCreated);
  TDeviceFile device;
  std::string message;
  ASSERT_EQ(device.OpenForWriting(path, message), TDeviceOpenResult::dorOpened) << message;
  platform::TDeviceWriteResult result = device.WriteAll("AB");
  EXPECT_TRUE(result.Complete);
  EXPECT_EQ(result.Written, 2u);
  device.Close();
  // Written from the start, like a device: not appended, not truncated.
  EXPECT_EQ(ReadFile(path), "ABevious|");
}

TEST_F(DeviceFile, MissingPathIsNotCreated) {
  TDeviceFile device;
  std::string message;
  EXPECT_EQ(device.OpenForWriting(Path("absent"), message), TDeviceOpenResult::dorNotFound);
  EXPECT_FALSE(message.empty());
  EXPECT_FALSE(device.IsOpen());
  struct stat st {};
  // stat still failing proves the failed open did not create the path.
  EXPECT_NE(stat(Path("absent").c_str(), &st), 0);
}

TEST_F(DeviceFile, DeviceHeldByAnotherProcessIsBusyUntilItLetsGo) {
  std::string path = Path("lp0");
  platform::WriteNewFile(path, "");
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  // The child takes an exclusive flock on its own descriptor, reports '1' or '0' through ready,
  // then blocks reading release until the parent closes its write end, which lets it exit and drop
  // the lock.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: hold the device until told to stop.
    close(release[1]);
    int fd = open(path.c_str(), O_WRONLY);
    char c = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  // Wrapping all four pipe ends closes them at scope exit; releaseWrite is the one whose Reset
  // lets the child finish.
  platform::TFileDescriptor readyRead(ready[0]), readyWrite(ready[1]), releaseRead(release[0]),
      releaseWrite(release[1]);
  char c = 0;
  pollfd p{ready[0], POLLIN, 0};
  // Waits up to 10 s for the child's report, so the busy check runs only while the lock is really
  // held.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');

  TDeviceFile device;
  std::string message;
  EXPECT_EQ(device.OpenForWriting(path, message), TDeviceOpenResult::dorBusy);
  EXPECT_NE(message.find("busy"), std::string::npos);
  releaseWrite.Reset();  // the holder ends
  int status = 0;
  // Reaping the child guarantees its descriptor, and with it the lock, are gone before the second
  // open.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(device.OpenForWriting(path, message), TDeviceOpenResult::dorOpened) << message;
}

TEST_F(DeviceFile, FifoWithoutReaderFailsAtOnceAndWithReaderGetsEveryByte) {
  std::string path = Path("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  TDeviceFile device;
  std::string message;
  // With no reader the open neither blocks nor succeeds; it reports dorNoReader.
  EXPECT_EQ(device.OpenForWriting(path, message), TDeviceOpenResult::dorNoReader);

  // Opened non-blocking so this open does not itself wait for a writer.
  platform::TFileDescriptor reader(open(path.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.Valid());
  ASSERT_EQ(device.OpenForWriting(path, message), TDeviceOpenResult::dorOpened) << message;
  // More than a pipe holds, so the writer has to wait for the reader.
  std::string big(300000, 'x');
  // The byte i*7, cut to a char, varies with position, so lost, doubled or shifted bytes show up
  // in the comparison; the reader runs on its own thread because WriteAll waits for room.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  std::string received;
  std::thread readerThread([&] { received = ReadBytes(reader.Get(), big.size()); });
  platform::TDeviceWriteResult result = device.WriteAll(big);
  readerThread.join();
  EXPECT_TRUE(result.Complete) << result.Error;
  EXPECT_EQ(result.Written, big.size());
  // EXPECT_TRUE on == keeps a failure from printing 300000 bytes.
  EXPECT_TRUE(received == big);
}

TEST_F(DeviceFile, StalledDeviceEndsByTimeLimitOrInterrupt) {
  std::string path = Path("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // This reader is never read from, so the pipe fills and every later write stalls.
  platform::TFileDescriptor reader(open(path.c_str(), O_RDONLY | O_NONBLOCK));
  std::string big(300000, 'y');

  TDeviceFile timed;
  std::string message;
  ASSERT_EQ(timed.OpenForWriting(path, message), TDeviceOpenResult::dorOpened);
  // With a 50 ms limit the pipe's buffer takes part of the data before the stall, so Written lies
  // strictly between 0 and the full size.
  platform::TDeviceWriteResult result = timed.WriteAll(big, 50);
  EXPECT_FALSE(result.Complete);
  EXPECT_GT(result.Written, 0u);
  EXPECT_LT(result.Written, big.size());
  EXPECT_NE(result.Error.find("timed out"), std::string::npos);
  timed.Close();

  TDeviceFile interrupted;
  ASSERT_EQ(interrupted.OpenForWriting(path, message), TDeviceOpenResult::dorOpened);
  // The stopper thread races WriteAll; the test expects the write to end with an "interrupted"
  // error, well before the 30 s limit.
  std::thread stopper([&] { interrupted.Interrupt(); });
  result = interrupted.WriteAll(big);  // the default limit is 30 s; the interrupt ends it
  stopper.join();
  EXPECT_FALSE(result.Complete);
  EXPECT_NE(result.Error.find("interrupted"), std::string::npos);
}

// Whether the thread tid sleeps: a writer to a full non-blocking pipe sleeps
// only in its wait for the device.
bool Sleeping(pid_t tid) {
  // Reads the kernel's one-line stat record for that thread of this process.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or ')', so the state letter is looked
  // for after the last ')'; "S" is an interruptible sleep.
  const size_t close = text.rfind(')');
  return close != std::string::npos && text.compare(close, 4, ") S ") == 0;
}

// The reader leaves while the writer waits for room: the reason is the
// system's, as a failing write would have given it.
TEST_F(DeviceFile, AReaderLeavingDuringTheWaitGivesTheSystemsReason) {
  // With SIGPIPE ignored, a write to a FIFO with no reader fails with EPIPE instead of killing the
  // test process.
  signal(SIGPIPE, SIG_IGN);  // as the services run
  std::string path = Path("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  platform::TFileDescriptor reader(open(path.c_str(), O_RDONLY | O_NONBLOCK));
  TDeviceFile device;
  std::string message;
  ASSERT_EQ(device.OpenForWriting(path, message), TDeviceOpenResult::dorOpened) << message;
  std::atomic<pid_t> writerTid{0};
  platform::TDeviceWriteResult result;
  std::thread writer([&] {
    writerTid = gettid();
    result = device.WriteAll(std::string(300000, 'z'));
  });
  // Only once 65536 bytes sit in the pipe and the writer sleeps is closing the reader sure to fall
  // inside the wait rather than before the first write; the check on Written expects that same
  // count.
  EXPECT_TRUE(WaitUntil([&] {
    int pending = 0;
    return writerTid != 0 && ioctl(reader.Get(), FIONREAD, &pending) == 0 && pending >= 65536 &&
           Sleeping(writerTid);
  }));
  // Closing the only reader makes the writer's next attempt fail with EPIPE, whose system text is
  // "Broken pipe".
  reader.Reset();
  writer.join();
  EXPECT_FALSE(result.Complete);
  EXPECT_EQ(result.Written, 65536u);
  EXPECT_EQ(result.Error, "Broken pipe");
}

TEST_F(DeviceFile, TerminalIsSwitchedToRawSoBytesArriveUnchanged) {
  TPseudoTerminal pty;
  termios tio{};
  ASSERT_EQ(tcgetattr(pty.Slave.Get(), &tio), 0);
  // Output processing starts out on, so the unchanged bytes at the master prove OpenForWriting
  // switched the slave to raw.
  ASSERT_TRUE(tio.c_oflag & OPOST);  // cooked: LF would become CR LF

  TDeviceFile device;
  std::string message;
  ASSERT_EQ(device.OpenForWriting(pty.Path, message), TDeviceOpenResult::dorOpened) << message;
  ASSERT_TRUE(device.WriteAll(kBytes).Complete);
  EXPECT_TRUE(ReadBytes(pty.Master.Get(), kBytes.size()) == kBytes);
}

TEST_F(DeviceFile, NewFileIsCreatedOnceWithItsModeAndNeverThroughALink) {
  std::string path = Path("print_1.txt");
  // The second call finds the file and reports nfExists without touching its content.
  EXPECT_EQ(platform::WriteNewFile(path, "first\r\n"), platform::TNewFileResult::nfCreated);
  EXPECT_EQ(platform::WriteNewFile(path, "second"), platform::TNewFileResult::nfExists);
  EXPECT_EQ(ReadFile(path), "first\r\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  std::string target = Path("target"), link = Path("print_2.txt");
  // A dangling symlink counts as an existing name, and the target it points at is never created
  // through it.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(platform::WriteNewFile(link, "x"), platform::TNewFileResult::nfExists);
  EXPECT_NE(stat(target.c_str(), &st), 0);

  // A missing parent folder raises EOSError instead of returning a result.
  EXPECT_THROW(platform::WriteNewFile(Path("no/such/folder.txt"), "x"), platform::EOSError);
}

}  // namespace
