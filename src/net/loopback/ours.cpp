/*
 * Hands the caller only connections whose peer is found to run as this user. An accepted socket
 * goes from AsyncAccept to Check, which asks AskClientIsOurs about its two ports. A refusal closes
 * the socket and starts AsyncAccept again with the same handler, so the caller sees nothing of it.
 */
#include "net/loopback/ours.h"

#include "core/base/log.h"
#include "net/loopback/loopback.h"

namespace quillmere::loopback {

using boost::asio::ip::tcp;

// again_ takes its executor from the member, not from the moved-from parameter; this works because
// listener_ is declared first.
Ours::Ours(tcp::acceptor listener) : listener_(std::move(listener)), again_(listener_.get_executor()) {}

std::unique_ptr<Ours> OnlyOurs(tcp::acceptor listener) { return std::make_unique<Ours>(std::move(listener)); }

tcp::endpoint Ours::Addr() const {
  boost::system::error_code ec;
  return listener_.local_endpoint(ec);
}

void Ours::Close() {
  boost::system::error_code ignored;
  listener_.close(ignored);
  // Cuts short a wait between two table readings, which closing the listener alone would not end.
  again_.cancel();
}

void Ours::AsyncAccept(Handler handler, boost::asio::any_io_executor on) {
  if (!on) on = listener_.get_executor();
  listener_.async_accept(on, [this, handler = std::move(handler), on](boost::system::error_code ec,
                                                                      tcp::socket socket) mutable {
    if (ec) {
      handler(ec, std::move(socket));
      return;
    }
    Check(std::move(socket), std::move(handler), on);
  });
}

void Ours::Check(tcp::socket socket, Handler handler, boost::asio::any_io_executor on) {
  boost::system::error_code ec;
  const int own = listener_.local_endpoint(ec).port();
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  // A peer that is already gone has no remote endpoint, so there is no port to ask about.
  if (ec) return Refuse(own, std::move(socket), std::move(handler), on);
  // The socket waits in the answer when the table has to be read again.
  auto held = std::make_shared<tcp::socket>(std::move(socket));
  AskClientIsOurs(again_, peer.port(), own, [this, held, handler = std::move(handler), on, own](bool ours) mutable {
    if (ours) return handler({}, std::move(*held));
    if (!listener_.is_open()) {
      // Closed while it was asked about: the accept ends as a closed one does.
      boost::system::error_code ignored;
      held->close(ignored);
      return handler(boost::asio::error::operation_aborted, tcp::socket(on));
    }
    Refuse(own, std::move(*held), std::move(handler), on);
  });
}

void Ours::Refuse(int own, tcp::socket socket, Handler handler, boost::asio::any_io_executor on) {
  base::Logf("loopback: refused a connection to port %d from another user of this computer", own);
  boost::system::error_code ignored;
  socket.close(ignored);
  AsyncAccept(std::move(handler), on);
}

}  // namespace quillmere::loopback
