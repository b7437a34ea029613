#pragma once
// The shape of every long-lived service: its state on one strand of a loop
// (the shared one unless it is handed another), its work queue into that
// strand, its timers on it, and a group of joined tasks for blocking work
// that must not hold the strand. Stop ends all of it: the handler running on
// the strand finishes and none runs after, pending timers are cancelled,
// every task's stop token fires and every task is joined, so nothing the
// service started outlives what it points to.
//
// Adopting it:
//
//   class Desk {
//    public:
//     ~Desk() { service_.Stop(); }  // first: handlers and tasks use the fields below
//     void Ask(Question q) { service_.Post([this, q] { queue_.push_back(q); Next(); }); }
//    private:
//     void Next() {                 // on the strand
//       expire_.Arm(times_.answer, [this] { Expired(); });
//       service_.Spawn([this](std::stop_token stop) {
//         auto got = Blocking(stop);  // off the strand
//         service_.Post([this, got] { Answered(got); });
//       });
//     }
//     std::deque<Question> queue_;  // strand state
//     base::Service service_;
//     base::Timer expire_{service_};
//   };
//
// A service whose every step may block (it calls a desktop shell or reads
// many files) keeps its state in its Work items instead, which run one at a
// time and in order on a task that lasts only while there is work, and arms
// its timers with Timer::ArmWork.
//
// Stop must not be called from the strand or from one of the service's tasks:
// it waits for both.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/context.h"
#include "core/base/loop.h"
#include "core/base/tasks.h"

namespace quillmere::base {

class Service {
 public:
  explicit Service(Loop& loop = Loop::Shared());
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() { Stop(); }

  // Runs fn on the strand after the work posted before it; never after Stop.
  template <class Fn>
  void Post(Fn fn) {
    boost::asio::post(strand_, life_.Guard(std::move(fn)));
  }
  // Runs fn(stop) on a task of its own, off the strand; false (fn dropped)
  // once stopping. stop fires at Stop, which waits for the task to return.
  bool Spawn(std::function<void(std::stop_token)> fn);
  // Runs fn(stop) off the strand after the blocking work queued before it,
  // on a task that lasts only while there is such work: for steps that may
  // block on disks or programs and must keep their order. Dropped once stopping.
  void Work(std::function<void(std::stop_token)> fn);
  // Waits for the handler running on the strand and runs no other, cancels
  // the timers, fires the tasks' stop and joins them; later calls do nothing.
  void Stop();

  bool Stopping() const;
  bool OnStrand() const { return strand_.running_in_this_thread(); }
  // Done at Stop, for blocking calls that take a context.
  const Context& context() const { return ctx_; }
  std::stop_token token() const { return ctx_.token(); }
  // The tasks still running.
  size_t Tasks() const { return tasks_.Running(); }

  Loop::Strand& strand() { return strand_; }
  const Lifetime& life() const { return life_; }

 private:
  Loop::Strand strand_;
  Context ctx_ = Context::Background().Child();
  Lifetime life_;
  void Worker();

  mutable std::mutex mu_;
  bool stopping_ = false;
  std::deque<std::function<void(std::stop_token)>> work_;
  bool working_ = false;  // a task runs work_
  TaskGroup tasks_;
};

// A timer of a service, armed on its strand: arming again replaces the
// pending run, and a run that was replaced or cancelled never happens. The
// handler runs on the strand. Arm, Cancel and the accessors belong to the
// strand; a Timer may be destroyed on the strand or after its service stopped.
class Timer {
 public:
  explicit Timer(Service& service);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  void Arm(Duration d, std::function<void()> fn);
  void ArmAt(Clock::time_point at, std::function<void()> fn);
  void Cancel();
  // From any task, for a service whose steps block: arms the timer through
  // the strand, and its run is the service's blocking work (Service::Work).
  // Such a Timer lives as long as its service runs.
  void ArmWork(Duration d, std::function<void(std::stop_token)> fn);
  void CancelWork();
  bool Armed() const { return state_->armed; }
  // When an armed timer runs.
  Clock::time_point At() const { return state_->at; }

 private:
  struct State {
    explicit State(const Loop::Strand& strand) : timer(strand) {}
    boost::asio::steady_timer timer;
    uint64_t armed_as = 0;  // the arming whose run is still wanted
    bool armed = false;
    Clock::time_point at{};
  };
  Service& service_;
  Loop::Strand strand_;
  std::shared_ptr<State> state_;
};

}  // namespace quillmere::base
