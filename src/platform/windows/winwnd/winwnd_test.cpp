#include "platform/windows/winwnd/winwnd.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace quillmere::winwnd {
namespace {

TEST(Winwnd, AWindowsThreadRunsQueuedFunctionsInOrderAndItsProcSeesItsCreation) {
  ASSERT_TRUE(Class(L"QuillmereTestWindow", nullptr, nullptr));
  ASSERT_TRUE(Class(L"QuillmereTestWindow", nullptr, nullptr));  // twice is fine
  Runner run;
  bool created = false;
  std::thread::id window_thread;
  std::promise<void> up;
  std::thread t([&] {
    auto h = Create(L"QuillmereTestWindow", L"", 0, 0, 0, 0, 0, 0, HWND_MESSAGE,
                    [&](HWND hwnd, UINT msg, WPARAM, LPARAM) -> std::pair<LRESULT, bool> {
                      if (msg == WM_NCCREATE || msg == WM_CREATE) created = true;
                      if (msg == kWake) {
                        run.Run();
                        return {0, true};
                      }
                      if (msg == WM_CLOSE) {
                        DestroyWindow(hwnd);
                        PostQuitMessage(0);
                        return {0, true};
                      }
                      return {0, false};
                    });
    ASSERT_TRUE(h);
    run.hwnd = *h;
    window_thread = std::this_thread::get_id();
    up.set_value();
    Loop();
  });
  up.get_future().wait();
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    run.Do([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  run.Wait([] {});
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (auto id : threads) EXPECT_EQ(id, window_thread);
  EXPECT_TRUE(created);

  // A function that the window's thread is held up in is waited for only up
  // to the limit; the next runs once the thread is free again.
  auto held = std::make_shared<std::promise<void>>();
  EXPECT_FALSE(run.WaitFor([free = held->get_future().share()] { free.wait(); }, std::chrono::milliseconds(100)));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(run.WaitFor([ran] { *ran = true; }, std::chrono::milliseconds(100)));
  held->set_value();
  EXPECT_TRUE(run.WaitFor([] {}, std::chrono::seconds(5)));
  EXPECT_TRUE(*ran);
  PostMessageW(run.hwnd.load(), WM_CLOSE, 0, 0);
  t.join();
}

}  // namespace
}  // namespace quillmere::winwnd
