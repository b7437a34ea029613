/*
 * Checks the Windows TCP table against a real loopback connection whose listener, client and
 * accepted socket all belong to this process. It first looks for the raw rows, then for ownership,
 * and last for the listener's disappearance after closing.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/wine.h"
#include "loopback/loopback.h"

namespace quillmere::loopback {
namespace {

using boost::asio::ip::tcp;

// The IP Helper's table with owning processes finds this process's own ends.
TEST(WindowsTcpTable, OurListenerAndClientAreOurs) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, so the real number is read back afterwards.
  tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const int port = listener.local_endpoint().port();
  tcp::socket client(io);
  // The blocking connect can finish before accept runs, since the system completes the handshake
  // for a listening socket.
  client.connect(listener.local_endpoint());
  tcp::socket served = listener.accept();
  const int client_port = client.local_endpoint().port();

  const TcpTable table = TcpSockets();
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_FALSE(table->empty()) << "the table lists nothing";
  bool listed_listener = false, listed_client = false;
  for (const auto& r : *table) {
    listed_listener = listed_listener || (r.local == port && r.listening);
    // Both ports must match, because the accepted socket has a row with the same two ports
    // swapped.
    listed_client = listed_client || (r.local == client_port && r.remote == port);
  }
  EXPECT_TRUE(listed_listener);
  EXPECT_TRUE(listed_client);
  // Comes after the row checks, so those still count under Wine; only the ownership checks are
  // skipped.
  if (base::UnderWine() && !ListenerIsOursIn(table, port)) {
    GTEST_SKIP() << "wine's TCP table names no owning process (0 on every row)";
  }
  EXPECT_TRUE(ListenerIsOursIn(table, port));
  EXPECT_TRUE(ClientIsOursIn(table, client_port, port));
  EXPECT_TRUE(ListenerIsOurs(port));
  EXPECT_TRUE(ClientIsOurs(client_port, port));
  // The server's end of the connection is no client of the listener.
  EXPECT_FALSE(ClientIsOursIn(table, port, client_port));

  served.close();
  client.close();
  listener.close();
  EXPECT_FALSE(ListenerIsOurs(port));
}

}  // namespace
}  // namespace quillmere::loopback
