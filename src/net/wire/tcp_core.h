#pragma once
// The inside of one connected TCP socket: the Asio socket on a strand of its
// loop, the bytes received and not yet taken, and the queue of writes. The
// blocking TcpConn calls and TcpFramer's asynchronous frames both run on it,
// so they share one byte order in each direction.
//
// Everything below runs on the strand unless it says otherwise. Timeouts
// never cancel a read: a reader that gives up leaves the read in place, and
// what it brings stays buffered for the next reader.

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/bytes.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/loop.h"

namespace quillmere::wire::socket_internal {

class TcpCore : public std::enable_shared_from_this<TcpCore> {
 public:
  // socket: connected, on loop.io().
  TcpCore(base::Loop& loop, boost::asio::ip::tcp::socket socket);

  base::Loop& loop() const { return loop_; }
  const base::Loop::Strand& strand() const { return strand_; }
  // Runs f on the strand later, never inside the caller.
  template <class F>
  void Post(F&& f) {
    boost::asio::post(strand_, std::forward<F>(f));
  }

  // Any thread.
  bool closed() const { return closed_.load(); }
  // Any thread: later calls fail at once; the socket closes on the strand,
  // ending the pending read and writes with ErrClosed.
  void Close();
  const std::string& remote() const { return remote_; }
  const std::string& local() const { return local_; }
  // Any thread: bytes queued to be written and not yet written.
  size_t queued() const { return queued_.load(); }

  // ---- Receiving.
  size_t Buffered() const { return in_end_ - in_begin_; }
  // more: the caller reads on at once (the rest of a frame), so an emptied
  // buffer is kept for the next read.
  size_t Take(std::span<uint8_t> out, bool more = false);
  // Calls ready once: Ok as soon as a byte is buffered, else the failure
  // that ends the stream (ErrClosed, ErrEndOfStream, a system failure), or
  // with under_deadline ErrTimeout once the read deadline has passed. It may
  // be called before WaitData returns. One waiter at a time.
  void WaitData(bool under_deadline, std::function<void(base::Status)> ready);
  // Drops the waiter without calling it.
  void StopWaiting();
  void SetReadDeadline(base::Clock::time_point t);
  base::Clock::time_point read_deadline() const { return read_deadline_; }

  // ---- Sending.
  struct Write {
    std::array<uint8_t, 4> header{};
    bool framed = false;  // the header goes first
    std::vector<std::span<const uint8_t>> parts;
    base::Bytes owned;  // storage the parts may point into
    // Above zero: the write may take this long from when it starts, and the
    // socket closes when it does not finish in time. Zero: the write
    // deadline bounds it and a late write is abandoned, the socket kept.
    base::Duration limit{};
    std::function<void(base::Status)> done;
    // Filled in here.
    base::Clock::time_point started{};
    bool timed_out = false;
    size_t size() const;
  };
  // Any thread: queues w behind the writes sent before it. Writes leave one
  // at a time in that order, each as one gather write.
  void Send(Write w);
  void SetWriteDeadline(base::Clock::time_point t);

  boost::system::error_code SetNoDelay(bool on);
  boost::system::error_code SetSendBuffer(int bytes);

 private:
  void Queue(Write w);
  void CloseNow();
  void StartRead();
  void ReadSome();
  void ReadDone(const boost::system::error_code& ec, size_t n);
  void Notify(base::Status st);
  void ArmReadTimer();
  void Pump();
  void FailQueued();
  void WriteDone(const boost::system::error_code& ec);
  void ArmWriteTimer();

  base::Loop& loop_;
  base::Loop::Strand strand_;
  boost::asio::ip::tcp::socket socket_;
  std::string remote_, local_;
  std::atomic<bool> closed_{false};
  bool shut_ = false;  // CloseNow has run

  base::Bytes in_;
  size_t in_begin_ = 0, in_end_ = 0;
  bool reading_ = false;
  bool rx_failed_ = false;
  base::Error rx_error_;
  std::function<void(base::Status)> waiter_;
  bool waiter_deadline_ = false;
  base::Clock::time_point read_deadline_{};
  boost::asio::steady_timer read_timer_;

  std::deque<Write> writes_;
  bool writing_ = false;
  std::atomic<size_t> queued_{0};
  base::Clock::time_point write_deadline_{};
  boost::asio::steady_timer write_timer_;
};

// The result of an operation that a blocking caller waits for.
template <class T>
class Waited {
 public:
  void Set(T v) {
    std::lock_guard lock(mu_);
    value_.emplace(std::move(v));
    cv_.notify_all();
  }
  T Get() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// "host:port" of an endpoint, an IPv4-mapped address as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// A blocking call must not wait for the loop it would run on.
base::Status CheckBlocking(const base::Loop& loop);

}  // namespace quillmere::wire::socket_internal
