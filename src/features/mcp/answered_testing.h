#pragma once
// For tests: the answer of a call that answers by completion, waited for on
// the test's thread (a bounded wait: a call never answered fails the test).

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "features/mcp/frame.h"
#include "features/mcp/server.h"

namespace quillmere::mcp {

// What start(done) is answered with.
template <class T, class Start>
T Await(Start&& start) {
  auto told = std::make_shared<std::promise<T>>();
  auto answer = told->get_future();
  start([told](T v) { told->set_value(std::move(v)); });
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "never answered";
    return T{};
  }
  return answer.get();
}

// A caller over a function that has its answer at once.
inline Caller CallerOf(std::function<Result(const std::string&, const std::string&, std::string_view)> f) {
  return [f = std::move(f)](const std::string& client, const std::string& tool, std::string_view arguments,
                            Answer answer) { answer(f(client, tool, arguments)); };
}

inline Result Called(Assistant& a, const std::string& client, const std::string& name, std::string_view args) {
  return Await<Result>([&](Answer done) { a.CallTool(client, name, args, std::move(done)); });
}

// The session stays the test's: the answer is waited for before it goes.
inline std::optional<std::string> Handled(const Server& s, std::string_view message, Server::Session& session) {
  std::shared_ptr<Server::Session> borrowed(std::shared_ptr<void>(), &session);
  return Await<std::optional<std::string>>([&](Server::Done done) { s.Handle(message, borrowed, std::move(done)); });
}

inline Server::HttpAnswer Served(const Server& s, const Server::HttpRequest& request) {
  return Await<Server::HttpAnswer>([&](auto done) { s.ServeHttp(request, std::move(done)); });
}

}  // namespace quillmere::mcp
