#pragma once
// The event loop that carries a process's sockets and timers: one Asio
// io_context run by a few threads. Services keep their order on strands of
// it; an idle connection or a waiting timer costs no thread.

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quillmere::base {

class Loop {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  explicit Loop(int threads);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Stops the loop and joins its threads; handlers not yet run are dropped.
  ~Loop();

  boost::asio::io_context& io() { return io_; }
  Strand NewStrand() { return boost::asio::make_strand(io_); }
  // Whether the calling thread is one of this loop's: such a thread must
  // never wait for the loop itself.
  bool OnLoop() const;

  // A loop of two threads for the sockets of callers that have none of their own.
  static Loop& Shared();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace quillmere::base
