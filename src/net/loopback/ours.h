#pragma once
// A listener on 127.0.0.1 that silently turns away connections from
// processes of other users of this computer.

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quillmere::loopback {

class Ours {
 public:
  using Handler = std::function<void(boost::system::error_code, boost::asio::ip::tcp::socket)>;

  explicit Ours(boost::asio::ip::tcp::acceptor listener);
  Ours(const Ours&) = delete;
  Ours& operator=(const Ours&) = delete;

  // Accepts the next connection whose peer runs as this user; strangers are
  // logged, closed without a word, and waited past. An accept failure is
  // handed on as it is. A connection the system's table can't tell yet is
  // asked about again within a moment, on the listener's executor; no thread
  // waits for it. The Ours must outlive the call's handler. The socket
  // runs on `on` (a connection's own strand), the listener's executor when
  // none is given.
  void AsyncAccept(Handler handler, boost::asio::any_io_executor on = {});
  // The wrapped listener's address; unspecified once closed.
  boost::asio::ip::tcp::endpoint Addr() const;
  // Closes the wrapped listener: a pending accept, or a question about a
  // connection it took, ends with its error. Call it on the listener's
  // executor, as any Asio operation.
  void Close();

 private:
  void Check(boost::asio::ip::tcp::socket socket, Handler handler, boost::asio::any_io_executor on);
  void Refuse(int own, boost::asio::ip::tcp::socket socket, Handler handler, boost::asio::any_io_executor on);
  boost::asio::ip::tcp::acceptor listener_;
  // The wait between readings of a connection the table can't tell yet.
  boost::asio::steady_timer again_;
};

// Wraps a TCP listener bound to 127.0.0.1.
std::unique_ptr<Ours> OnlyOurs(boost::asio::ip::tcp::acceptor listener);

}  // namespace quillmere::loopback
