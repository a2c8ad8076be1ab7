// TCP listener and stream on loopback: accept with a limit, peer addresses,
// whole sends, a send that gives up on a peer that stops reading, a send to a
// closed peer without SIGPIPE, and a read wait woken from another thread.

#include "platform/tcpsocket.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using platform::TTcpListener;
using platform::TTcpStream;

struct TPair {
  TTcpListener listener;
  std::unique_ptr<TTcpStream> client;
  std::unique_ptr<TTcpStream> server;
};

void Connect(TPair& pair, const std::string& sourceIp = "") {
  std::string error;
  ASSERT_TRUE(pair.listener.Listen("127.0.0.1", 0, error)) << error;
  ASSERT_GT(pair.listener.Port(), 0);
  pair.client = TTcpStream::Connect("127.0.0.1", pair.listener.Port(), 5000, sourceIp);
  pair.server = pair.listener.Accept(5000);
  ASSERT_NE(pair.server, nullptr);
}

// Reads until the text holds `want` bytes or the peer closes, each wait bounded.
std::string ReadBytes(TTcpStream& stream, size_t want) {
  std::string text;
  while (text.size() < want && stream.WaitReadable(5000) == TTcpStream::TWait::twReadable) {
    if (stream.ReadSome(text, 4096) == 0) break;
  }
  return text;
}

TEST(TcpSocket, AcceptsSendsAndSeesThePeerClose) {
  TPair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(pair, "127.0.0.2"));
  EXPECT_EQ(pair.server->RemoteIP(), "127.0.0.2");
  EXPECT_EQ(pair.client->LocalName(), "127.0.0.2:" + std::to_string(pair.server->RemotePort()));
  EXPECT_EQ(pair.client->RemoteIP(), "127.0.0.1");
  EXPECT_EQ(pair.client->RemotePort(), pair.listener.Port());

  pair.server->SendAll("hello\r\n");
  EXPECT_EQ(ReadBytes(*pair.client, 7), "hello\r\n");
  std::string nothing;
  EXPECT_EQ(pair.server->ReadSome(nothing, 16), -1);  // nothing there yet
  pair.client.reset();
  ASSERT_EQ(pair.server->WaitReadable(5000), TTcpStream::TWait::twReadable);
  EXPECT_EQ(pair.server->ReadSome(nothing, 16), 0);

  // No connection waiting: the accept returns empty after its limit.
  EXPECT_EQ(pair.listener.Accept(0), nullptr);
}

TEST(TcpSocket, ATakenPortIsRefusedWithTheReason) {
  TTcpListener first, second;
  std::string error;
  ASSERT_TRUE(first.Listen("127.0.0.1", 0, error)) << error;
  EXPECT_FALSE(second.Listen("127.0.0.1", first.Port(), error));
  EXPECT_EQ(error, "Address already in use");
  EXPECT_FALSE(second.Listening());
}

TEST(TcpSocket, ASendToAPeerThatStopsReadingGivesUp) {
  TPair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(pair));
  pair.server->SetSendTimeout(200);
  const std::string chunk(1 << 20, 'x');
  // The kernel buffers fill within a few MiB; then the send time-out ends it.
  EXPECT_THROW(
      for (int i = 0; i < 256; ++i) pair.server->SendAll(chunk), platform::ESocketError);
}

TEST(TcpSocket, ASendToAClosedPeerRaisesInsteadOfASignal) {
  TPair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(pair));
  pair.client.reset();
  EXPECT_THROW(
      for (int i = 0; i < 100; ++i) pair.server->SendAll(std::string(65536, 'y')), platform::ESocketError);
}

TEST(TcpSocket, WakeEndsAReadWait) {
  TPair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(pair));
  std::thread waker([&] { pair.server->Wake(); });
  EXPECT_EQ(pair.server->WaitReadable(30000), TTcpStream::TWait::twWoken);
  waker.join();
  // A wake is remembered: a later wait returns at once too.
  EXPECT_EQ(pair.server->WaitReadable(30000), TTcpStream::TWait::twWoken);
}

}  // namespace
