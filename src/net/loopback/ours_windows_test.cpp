#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/base/wine.h"
#include "net/loopback/loopback.h"

namespace quillmere::loopback {
namespace {

using boost::asio::ip::tcp;

// The IP Helper's table with owning processes finds this process's own ends.
TEST(WindowsTcpTable, OurListenerAndClientAreOurs) {
  boost::asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const int port = listener.local_endpoint().port();
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket served = listener.accept();
  const int client_port = client.local_endpoint().port();

  // Each question reads only the rows in its state: the listeners, or the connections.
  const TcpTable listeners = ListenerSockets(), connections = ClientSockets(client_port, port);
  ASSERT_TRUE(listeners) << listeners.error().message();
  ASSERT_TRUE(connections) << connections.error().message();
  const auto listed = [](const TcpTable& table, int local, int remote, bool listening) {
    return std::any_of(table->begin(), table->end(), [&](const TcpSocket& r) {
      return r.local == local && r.listening == listening && (listening || r.remote == remote);
    });
  };
  EXPECT_TRUE(listed(listeners, port, 0, true));
  EXPECT_FALSE(listed(listeners, client_port, port, false));
  EXPECT_TRUE(listed(connections, client_port, port, false));
  EXPECT_FALSE(listed(connections, port, 0, true));
  if (base::UnderWine() && !ListenerIsOursIn(listeners, port)) {
    GTEST_SKIP() << "wine's TCP table names no owning process (0 on every row)";
  }
  EXPECT_TRUE(ListenerIsOursIn(listeners, port));
  EXPECT_TRUE(ClientIsOursIn(connections, client_port, port));
  EXPECT_TRUE(ListenerIsOurs(port));
  EXPECT_TRUE(ClientIsOurs(client_port, port));
  // The listener's port names no connection of ours to a listener at the client's port.
  EXPECT_FALSE(ListenerIsOursIn(listeners, client_port));

  served.close();
  client.close();
  listener.close();
  EXPECT_FALSE(ListenerIsOurs(port));
}

}  // namespace
}  // namespace quillmere::loopback
