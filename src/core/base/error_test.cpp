#include "core/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace quillmere::base {
namespace {

struct RefusalDetail : ErrorDetail {
  explicit RefusalDetail(int status) : status(status) {}
  int status;
};

TEST(Error, WrappingKeepsCausesReachable) {
  const Error sentinel = Error::Sentinel("pairing: wait");
  const Error refused = Error("refused").WithDetail(std::make_shared<RefusalDetail>(7));
  const Error sys = Error::FromErrno(ENOENT, "open", "/x/pairing.json");
  EXPECT_EQ(sys.message(), "open /x/pairing.json: no such file or directory");

  const Error chain = Error::Wrap("latest.json", Error::Wrap("inner", sentinel));
  EXPECT_EQ(chain.message(), "latest.json: inner: pairing: wait");
  EXPECT_TRUE(chain.Is(sentinel));
  EXPECT_FALSE(chain.Is(Error::Sentinel("pairing: wait")));  // identity, not text
  EXPECT_FALSE(Error("pairing: wait").Is(sentinel));

  const Error wrapped_refusal = Error::Wrap("link", refused);
  ASSERT_NE(wrapped_refusal.As<RefusalDetail>(), nullptr);
  EXPECT_EQ(wrapped_refusal.As<RefusalDetail>()->status, 7);
  EXPECT_EQ(chain.As<RefusalDetail>(), nullptr);

  EXPECT_EQ(Error::Wrap("reading", sys).SystemCode(), ENOENT);
  EXPECT_EQ(chain.SystemCode(), 0);
}

}  // namespace
}  // namespace quillmere::base
