#include "platform/windows/winsvc/win.h"

#include <gtest/gtest.h>

#include "host/workbridge/messages.h"
#include "host/workbridge/pipe.h"

namespace quillmere::winsvc {
namespace {

using namespace std::chrono_literals;

std::wstring Child() {
  auto self = ThisProgram();
  return self->substr(0, self->find_last_of(L"\\/") + 1) + L"qm_winsvc_child.exe";
}

TEST(LaunchTest, AWorkerGetsItsPipesAndOnlyTheListedHandlesAndEndsOnItsStop) {
  // An inheritable handle this process holds for another purpose.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  Owned other(CreateEventW(&inherit, TRUE, FALSE, nullptr));
  ASSERT_TRUE(other);
  auto worker = StartWorkerAs(Child(), {"-name", "Studio PC",
                                        "probe=" + std::to_string(reinterpret_cast<uintptr_t>(other.get()))});
  if (!worker && worker.error().message().rfind("nobody is signed in at session", 0) == 0) {
    GTEST_SKIP() << worker.error().message();
  }
  ASSERT_TRUE(worker) << worker.error().message();
  host::workbridge::WorkPipe pipe(std::move(worker->from), std::move(worker->to), 5s);
  auto hello = pipe.Read();
  ASSERT_TRUE(hello) << hello.error().message();
  auto said = host::workbridge::DecodeHello(hello->payload);
  ASSERT_TRUE(said);
  EXPECT_EQ(said->caps, (std::vector<std::string>{"-name", "Studio PC", "probe"}));
  EXPECT_EQ(WaitForSingleObject(other.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the child reached our event";

  ASSERT_TRUE(pipe.Write(host::workbridge::kRecord, 7, "\x3a" "echo"));
  auto echo = pipe.Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->link, 7u);
  EXPECT_EQ(std::string(base::AsText(echo->payload)), "\x3a" "echo");

  // The stop event ends it well before it would be terminated.
  const auto before = std::chrono::steady_clock::now();
  worker->child->End();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_FALSE(pipe.Read());
}

TEST(LaunchTest, ARoleStartedByHandIsRefused) {
  auto started = Started(std::vector<std::string>{"-name", "x"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), kNotByHand);
  EXPECT_FALSE(Attention());  // no attention event was handed to this process
}

}  // namespace
}  // namespace quillmere::winsvc
