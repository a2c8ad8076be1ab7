// The event socket over real TCP on loopback: the status line at connection
// and after a change, pings and the drop of a silent client, "act"/"ack" with
// and without a device filter, scan delivery to the rights holder only, line
// rules, a client that stops reading, refused clients, a failed bind.

#include "hardware/eventsocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/logcapture.h"
#include "common/loopback.h"
#include "common/privatenetwork.h"
#include "framework/baseconfig.h"
#include "hardware/devicescanner.h"
#include "hardware/molvancontext.h"
#include "hardware/testutil_deviceconfig.h"
#include "hardware/testutil_eventclient.h"
#include "hardware/testutil_serialdevice.h"
#include "platform/filedescriptor.h"

namespace molvan {

namespace {

class EventSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = TBaseConfig::Create<TBaseConfig>("eventsocket-test.yaml");
    config->Whitelist = "127.0.0.1";
    SetConfigInstance(std::move(config));
  }
  void TearDown() override {
    // Detaching and destroying the server comes before the configuration is cleared.
    StopServer();
    SetConfigInstance(nullptr);
  }

  // Starts a server on a free port with the context's callbacks pointed at it.
  void StartServer(int pingIdleSeconds = 60, bool enabled = true, int port = 0, size_t maxClients = 64) {
    Server = std::make_unique<TEventSocketServer>(&Context, "10.1.2.3", port, enabled, pingIdleSeconds);
    Server->MaxClients = maxClients;
    Server->ClientSendTimeoutMs = SendTimeoutMs;
    // The context's change and scan callbacks go through the forwarder, and both are in place
    // before Start.
    Context.OnChange = [this](TSharedAppContext* s) { Forwarder.StatusChanged(s); };
    Context.OnScan = [this](const std::string& d, const std::string& c) { Forwarder.Scan(d, c); };
    Forwarder.Attach(Server.get());
    Server->Start();
    // Only an enabled server on a system-chosen port is sure to listen at once. A fixed port may
    // be taken, and a disabled server never listens, so neither is waited for.
    if (enabled && port == 0) {
      ASSERT_TRUE(Log.WaitFor("Event socket: listening on port")) << "not listening";
    }
  }
  void StopServer() {
    // The forwarder is detached before the server is destroyed, so context events stop reaching it
    // first.
    Forwarder.Detach();
    Server.reset();
  }
  // A connected client whose status line has arrived.
  std::unique_ptr<TEventTestClient> Connect() {
    auto client = std::make_unique<TEventTestClient>(Server->BoundPort());
    // Every new client gets the status line first; reading it here leaves later reads with only
    // what the test causes.
    EXPECT_NE(client->ReadLine().find("\"type\" : \"status\""), std::string::npos);
    return client;
  }
  void Scan(const std::string& device, const std::string& code) { Context.NotifyScan(device, code); }

  // StartServer copies this into ClientSendTimeoutMs, so a test that lowers it must do so before
  // StartServer.
  int SendTimeoutMs = 5000;
  TLogCapture Log;
  TMolvanAppContext Context;
  TEventForwarder Forwarder;
  std::unique_ptr<TEventSocketServer> Server;
};

TEST_F(EventSocket, SendsTheStatusAtConnectionAndAfterAChange) {
  StartServer();
  // This test connects without Connect() so it can inspect the first line itself.
  auto client = std::make_unique<TEventTestClient>(Server->BoundPort());
  const std::string first = client->ReadLine();
  EXPECT_NE(first.find("\"type\" : \"status\""), std::string::npos) << first;
  // No worker has reported yet, so the overall status is Unknown.
  EXPECT_NE(first.find("\"status\" : \"Unknown\""), std::string::npos) << first;
  EXPECT_TRUE(Log.WaitFor("Event socket: client " + client->Name() + " connected (1 total)"));

  // A worker status change fires OnChange, and a fresh status line goes to every client.
  Context.SetWorkerStatus("Printer1", stError, "Paper out");
  const std::string changed = client->ReadLine();
  EXPECT_NE(changed.find("\"statusMessage\" : \"Paper out\""), std::string::npos) << changed;
  EXPECT_NE(changed.find("\"status\" : \"Error\" }"), std::string::npos) << changed;
  EXPECT_TRUE(Log.Contains("Broadcasting status change for 1 clients"));

  StopServer();
  // On stop, each client gets a shutdown line before its connection closes.
  EXPECT_EQ(client->ReadLine(), "{\"type\":\"shutdown\"}");
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(Log.Contains("Event socket: server stopped"));
}

TEST_F(EventSocket, PingsASilentClientAndDropsItWhileAnAnsweringOneStays) {
  // A ping interval of 1 s. The silent client never replies and is dropped; any line from the
  // other client counts as a reply.
  StartServer(1);
  auto silent = Connect();
  auto answering = Connect();
  EXPECT_EQ(silent->ReadLine(), "{\"type\":\"ping\"}");
  ASSERT_EQ(answering->ReadLine(), "{\"type\":\"ping\"}");
  answering->SendLine("x");
  // Waits up to 6000 ms, several ping intervals, for the drop.
  EXPECT_TRUE(silent->WaitClosed(6000));
  EXPECT_TRUE(Log.WaitFor("Event socket: client " + silent->Name() + " disconnected"));
  const auto messages = Log.Messages();
  const std::string dropped = "[INFO ] Event socket: client " + silent->Name() + " dropped (ping timeout)";
  const std::string gone = "[INFO ] Event socket: client " + silent->Name() + " disconnected";
  // Gives the index of a message in the log, or the list's size when it is absent; comparing
  // indices checks that the drop is logged before the disconnect.
  auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  EXPECT_LT(at(dropped), at(gone));
  // The answering client was pinged again later, not dropped.
  EXPECT_EQ(answering->ReadLine(), "{\"type\":\"ping\"}");
  EXPECT_FALSE(answering->Closed());
  EXPECT_EQ(Server->ClientCount(), 1u);
}

// One act request and what follows: whether it is acknowledged and, in order, each scanned device
// and whether this client receives the scan.
struct TActCase {
  const char* Name;
  std::string Act;
  bool Acked;
  std::vector<std::pair<std::string, bool>> Scans;  // device, delivered
};

class EventSocketAct : public EventSocket, public ::testing::WithParamInterface<TActCase> {};

TEST_P(EventSocketAct, ClaimsTheRightsAndFiltersScans) {
  const TActCase& c = GetParam();
  StartServer();
  auto client = Connect();
  // A refused act gets no ack and claims nothing, so every scan after it is dropped because there
  // is no owner.
  client->SendLine(c.Act);
  if (c.Acked) {
    EXPECT_EQ(client->ReadLine(), "{\"type\":\"ack\"}");
    EXPECT_TRUE(Log.Contains("Event socket: scan rights claimed by " + client->Name()));
  }
  int n = 0;
  for (const auto& [device, delivered] : c.Scans) {
    // Codes run code1, code2 and so on, so each scan's delivery and log line can be told apart.
    const std::string code = "code" + std::to_string(++n);
    Scan(device, code);
    if (delivered) {
      EXPECT_EQ(client->ReadLine(),
                "{ \"type\" : \"scan\", \"device\" : \"" + device + "\", \"data\" : \"" + code + "\" }");
      EXPECT_TRUE(Log.Contains("Event socket: scan \"" + code + "\" from " + device + " -> " + client->Name()));
    } else {
      EXPECT_TRUE(Log.Contains("Event socket: scan \"" + code + "\" from " + device + " dropped (no active owner)"));
    }
  }
  // Nothing else reached the client: the next line is the answer to a probe.
  client->SendLine("{\"type\":\"act\"}");
  EXPECT_EQ(client->ReadLine(), "{\"type\":\"ack\"}");
}

// An absent or empty device list accepts every device. A named list matches names without regard
// to case, and the number 7 matches the device named "7". A type other than exactly "act", an
// object in the list, or text that is not JSON is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventSocketAct,
    ::testing::Values(
        TActCase{"NoDevices", "{\"type\":\"act\"}", true, {{"ScanA", true}, {"ScanB", true}}},
        TActCase{"EmptyDevices", "{\"type\":\"act\",\"devices\":[]}", true, {{"ScanB", true}}},
        TActCase{"FilterIgnoresCase", "{\"type\":\"act\",\"devices\":[\"scana\"]}", true,
                 {{"ScanA", true}, {"ScanB", false}}},
        TActCase{"NumberNamesDevice", "{\"type\":\"act\",\"devices\":[7]}", true, {{"7", true}, {"8", false}}},
        TActCase{"TypeIsCaseSensitive", "{\"type\":\"ACT\"}", false, {{"ScanA", false}}},
        TActCase{"ObjectInDevicesRefused", "{\"type\":\"act\",\"devices\":[\"ScanA\",\"ScanB\",{}]}", false,
                 {{"ScanA", false}}},
        TActCase{"NotJson", "act please", false, {{"ScanA", false}}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(EventSocket, TheLastClaimHoldsTheRightsAndABlankLineReleasesThem) {
  StartServer();
  auto first = Connect();
  auto second = Connect();
  first->SendLine("{\"type\":\"act\"}");
  ASSERT_EQ(first->ReadLine(), "{\"type\":\"ack\"}");
  // A second claim moves the rights to the second client, which the log shows as first -> second.
  second->SendLine("{\"type\":\"act\"}");
  ASSERT_EQ(second->ReadLine(), "{\"type\":\"ack\"}");
  EXPECT_TRUE(Log.Contains("Event socket: scan rights " + first->Name() + " -> " + second->Name()));
  Scan("ScanA", "123");
  EXPECT_NE(second->ReadLine().find("\"data\" : \"123\""), std::string::npos);
  // An empty result from a 300 ms read shows that nothing reached the earlier holder.
  EXPECT_EQ(first->ReadLine(300), "");  // the earlier holder gets nothing

  // A line of only blanks ends the client, which releases the rights it held.
  second->SendLine("  \t ");
  EXPECT_TRUE(second->WaitClosed());
  EXPECT_TRUE(Log.WaitFor("Event socket: scan rights released (owner disconnected)"));
  Scan("ScanA", "456");
  EXPECT_TRUE(Log.WaitFor("Event socket: scan \"456\" from ScanA dropped (no active owner)"));
}

TEST_F(EventSocket, AScanFromASerialScannerReachesOnlyTheRightsHolder) {
  TTempDir ports;
  TPtyDevice port(ports.File("gun"));
  // The scanner reads the pseudo-terminal's path and is registered as Gun; the act filter below
  // names it GUN and matches regardless of case.
  TSerialScannerThread scanner(Device("Gun", "scaner", "serial", {{"device", port.Path()}}), &Context);
  Context.AddDevice("Gun", &scanner);
  scanner.Start();
  StartServer();
  ASSERT_TRUE(Log.WaitFor("Opened serial device " + port.Path() + " for scanner Gun"));
  auto bystander = Connect();
  auto holder = Connect();
  holder->SendLine("{\"type\":\"act\",\"devices\":[\"GUN\"]}");
  // The scanner's own status change may be broadcast before the ack.
  ASSERT_EQ(holder->ReadLineWith("\"type\":\"ack\""), "{\"type\":\"ack\"}");

  // The carriage return ends the code, and the delivered data does not include it.
  port.Write("4820000000001\r");
  EXPECT_EQ(holder->ReadLineWith("\"type\" : \"scan\""),
            "{ \"type\" : \"scan\", \"device\" : \"Gun\", \"data\" : \"4820000000001\" }");
  EXPECT_TRUE(Log.Contains("Event socket: scan \"4820000000001\" from Gun -> " + holder->Name()));
  // The bystander holds no rights, so a 300 ms wait for a scan line returns nothing.
  EXPECT_EQ(bystander->ReadLineWith("\"type\" : \"scan\"", 300), "");
  StopServer();
  scanner.Stop();
}

TEST_F(EventSocket, LinesAreHandledAtOnceAndBadLinesEndTheClient) {
  StartServer();
  // Two lines in one piece: both are answered without further bytes.
  auto both = Connect();
  both->Send("{\"type\":\"act\"}\r\n{\"type\":\"act\"}\r\n");
  EXPECT_EQ(both->ReadLine(), "{\"type\":\"ack\"}");
  EXPECT_EQ(both->ReadLine(), "{\"type\":\"ack\"}");

  // A line ended by LF alone never completes: the client is closed unanswered.
  auto lfOnly = Connect();
  lfOnly->Send("{\"type\":\"act\"}\n");
  EXPECT_TRUE(lfOnly->WaitClosed());
  EXPECT_EQ(lfOnly->ReadLine(), "");

  // A line longer than the limit closes its client, whatever it holds.
  auto flood = Connect();
  try {
    // kMaxEventLine + 10 bytes with no line end go past the 65536-byte limit that the log names
    // below.
    flood->Send(std::string(kMaxEventLine + 10, 'x'));
  } catch (const std::exception&) {
    // the server may have closed first
  }
  EXPECT_TRUE(flood->WaitClosed());
  EXPECT_TRUE(Log.WaitFor("sent a line longer than 65536 bytes"));
}

TEST_F(EventSocket, AClientThatStopsReadingIsDroppedAndTheOthersGoOn) {
  // A 500 ms send timeout makes the send to a client with full buffers fail quickly.
  SendTimeoutMs = 500;
  StartServer();
  auto stuck = Connect();  // never reads again
  auto reader = Connect();
  stuck->SendLine("{\"type\":\"act\"}");
  // Scans large enough to fill the socket buffers; the send to the stuck
  // holder times out and stops it.
  const std::string big(256 * 1024, 'c');
  // Up to 64 scans of 256 KiB, 16 MiB at most, stopping as soon as the send error is logged.
  for (int i = 0; i < 64 && !Log.Contains("Event socket: send error to " + stuck->Name()); ++i) Scan("ScanA", big);
  EXPECT_TRUE(Log.WaitFor("Event socket: send error to " + stuck->Name() + ": send timed out", 10000));
  EXPECT_TRUE(Log.WaitFor("Event socket: client " + stuck->Name() + " disconnected"));
  // A status change after the drop still reaches the other client, so the stuck one held up
  // nobody.
  Context.SetWorkerStatus("Scale1", stOK, "Running");
  EXPECT_NE(reader->ReadLineWith("Scale1").find("\"workerName\" : \"Scale1\""), std::string::npos);
}

TEST_F(EventSocket, RefusesAddressesOutsideTheAllowListAndClientsBeyondTheLimit) {
  StartServer(60, true, 0, 1);
  TEventTestClient outsider(Server->BoundPort(), "127.0.0.2");
  EXPECT_TRUE(outsider.WaitClosed());
  EXPECT_TRUE(Log.WaitFor("[WARN ] Event socket: client " + outsider.Name() + " refused (address not allowed)"));
  auto first = Connect();
  TEventTestClient extra(Server->BoundPort());
  EXPECT_TRUE(extra.WaitClosed());
  EXPECT_TRUE(Log.WaitFor("[WARN ] Event socket: client " + extra.Name() + " refused (too many clients)"));
  EXPECT_FALSE(first->Closed());
}

// Clients from the shop's network fill only their own places: with all of
// them taken, the till's own application on loopback still connects, takes
// the scan rights and gets its scans, while one more from the network is
// refused.
TEST_F(EventSocket, ClientsFromOtherHostsLeaveTheTillsOwnClientServed) {
  const std::string shopAddress = "10.77.0.2";
  std::string error;
  const bool ran = RunInPrivateNetwork(
      {shopAddress},
      [&] {
        ConfigInstance->Whitelist = "127.0.0.1; 10.77.0.0/24";
        StartServer();
        std::vector<std::unique_ptr<TEventTestClient>> shop;
        // kMaxEventClients clients from the shop address fill every place open to other hosts, so
        // the one after them is refused.
        for (size_t i = 0; i < kMaxEventClients; ++i) {
          shop.push_back(std::make_unique<TEventTestClient>(Server->BoundPort(), shopAddress));
          ASSERT_NE(shop.back()->ReadLine().find("\"type\" : \"status\""), std::string::npos) << i;
        }
        TEventTestClient extra(Server->BoundPort(), shopAddress);
        EXPECT_TRUE(extra.WaitClosed());
        EXPECT_TRUE(Log.WaitFor("[WARN ] Event socket: client " + extra.Name() + " refused (too many clients)"));

        // The loopback client still connects, and "65 total" in the log shows it came on top of
        // the 64 shop clients.
        TEventTestClient till(Server->BoundPort());
        EXPECT_NE(till.ReadLine().find("\"type\" : \"status\""), std::string::npos);
        till.SendLine("{\"type\":\"act\"}");
        ASSERT_EQ(till.ReadLine(), "{\"type\":\"ack\"}");
        Scan("Gun", "4820000000001");
        EXPECT_EQ(till.ReadLine(), "{ \"type\" : \"scan\", \"device\" : \"Gun\", \"data\" : \"4820000000001\" }");
        EXPECT_TRUE(Log.Contains("Event socket: client " + till.Name() + " connected (65 total)"));
        EXPECT_FALSE(Log.Contains("Event socket: client " + till.Name() + " refused"));
      },
      error);
  if (!ran) GTEST_SKIP() << error;
}

// What is left of the limit, in milliseconds, for a bounded read.
int MsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Never less than 1, so a deadline already passed still gives a short read and not a zero or
  // negative wait.
  return static_cast<int>(std::max<int64_t>(1, left.count()));
}

size_t CountContaining(const std::vector<std::string>& lines, const std::string& fragment) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
}

TEST_F(EventSocket, AFloodOfRefusedConnectionsNeitherDelaysAnAllowedClientNorFloodsTheLog) {
  StartServer();
  std::vector<platform::TFileDescriptor> flood;
  // 600 connections from a refused address. The log lists the first 100 refusals one by one and
  // sums up the other 500 in one warning.
  for (int i = 0; i < 600; ++i) {
    flood.emplace_back(ConnectFrom("127.0.0.2", Server->BoundPort()));
    ASSERT_TRUE(flood.back()) << "connection " << i;
  }
  // The allowed client must get its status within 3 s despite the refused connections ahead of it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  TEventTestClient allowed(Server->BoundPort());
  EXPECT_NE(allowed.ReadLine(MsUntil(deadline)).find("\"type\" : \"status\""), std::string::npos);
  // Stopping first makes the log complete before it is counted.
  StopServer();
  const auto messages = Log.Messages();
  EXPECT_EQ(CountContaining(messages, "refused (address not allowed)"), 100u);
  EXPECT_EQ(CountContaining(messages, "[WARN ] Event socket: 500 more refused connections from 127.0.0.2"),
            1u);
}

TEST_F(EventSocket, ClientsThatConnectAtOnceAllGetTheStatusAtOnce) {
  StartServer();
  std::vector<std::unique_ptr<TEventTestClient>> clients;
  // All 64 clients connect before any is read, and one shared 3 s deadline bounds every read, so
  // each status line must go out without waiting on the others.
  for (int i = 0; i < 64; ++i) clients.push_back(std::make_unique<TEventTestClient>(Server->BoundPort()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (auto& client : clients)
    EXPECT_NE(client->ReadLine(MsUntil(deadline)).find("\"type\" : \"status\""), std::string::npos)
        << client->Name();
}

TEST_F(EventSocket, AStopReleasesTheScanRightsOfAConnectedOwner) {
  StartServer();
  auto owner = Connect();
  owner->SendLine("{\"type\":\"act\"}");
  EXPECT_EQ(owner->ReadLine(), "{\"type\":\"ack\"}");
  StopServer();
  // Stopping the server releases a connected owner's rights and logs it as the owner's disconnect.
  EXPECT_TRUE(Log.Contains("[INFO ] Event socket: scan rights released (owner disconnected)"));
}

// A code is device text: its control bytes never reach the log raw.
TEST_F(EventSocket, ScanLinesShowControlBytesEscaped) {
  StartServer();
  // The scan before any claim is dropped and the one after it is delivered; both log lines show
  // ESC written as \x1B.
  Scan("UsbScan", "12\x1B[2J34");
  auto owner = Connect();
  owner->SendLine("{\"type\":\"act\"}");
  EXPECT_EQ(owner->ReadLine(), "{\"type\":\"ack\"}");
  Scan("UsbScan", "56\x1B[2J78");
  EXPECT_TRUE(Log.Contains("Event socket: scan \"12\\x1B[2J34\" from UsbScan dropped (no active owner)"));
  EXPECT_TRUE(Log.Contains("Event socket: scan \"56\\x1B[2J78\" from UsbScan -> " + owner->Name()));
  // No captured line holds a raw ESC byte.
  for (const auto& line : Log.Messages()) EXPECT_EQ(line.find('\x1B'), std::string::npos) << line;
}

TEST_F(EventSocket, AFailedBindIsReportedAndRetried) {
  platform::TTcpListener holder;
  std::string error;
  // This listener takes a system-chosen port on all addresses, so the server's bind to the same
  // port fails.
  ASSERT_TRUE(holder.Listen("0.0.0.0", 0, error)) << error;
  const int port = holder.Port();
  // StartServer does not wait here because the port is not zero.
  StartServer(60, true, port);
  EXPECT_TRUE(Log.WaitFor("[ERROR] Event socket: cannot listen on port " + std::to_string(port) +
                          ": Address already in use"));
  EXPECT_FALSE(Log.Contains("Event socket: listening on port " + std::to_string(port)));
  // Closing the holder frees the port; the server's retry then listens and logs the advertised
  // address.
  holder.Close();
  EXPECT_TRUE(Log.WaitFor("Event socket: listening on port " + std::to_string(port) + ", advertised as 10.1.2.3:" +
                          std::to_string(port)));
  // Connect checks that a client now gets its status line.
  Connect();
}

TEST_F(EventSocket, ADisabledServerOpensNothingAndDropsScans) {
  StartServer(60, false);
  EXPECT_TRUE(Log.WaitFor("[INFO ] Event socket: disabled"));
  Scan("ScanA", "999");
  EXPECT_TRUE(Log.Contains("Event socket: scan \"999\" from ScanA dropped (no active owner)"));
  // BoundPort is 0 because nothing was bound.
  EXPECT_EQ(Server->BoundPort(), 0);
}

}  // namespace

}  // namespace molvan
