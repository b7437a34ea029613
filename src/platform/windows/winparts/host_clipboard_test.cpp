// A phone and the host's clipboard over the real Windows clipboard.
#include "platform/windows/winparts/winparts.h"

#include <windows.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/protocol/kinds.h"
#include "features/clipboard/feature.h"
#include "host/host.h"
#include "host/host_testing.h"
#include "host/phone_testing.h"
#include "host/screen/fake_screen.h"
#include "platform/windows/winparts/clipboard_testing.h"

namespace quillmere::winparts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Empty also when the clipboard can't be opened just then; the test's loop simply asks again.
std::string ReadBoard() {
  std::string out;
  if (!OpenClipboard(nullptr)) return out;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    const auto* w = static_cast<const wchar_t*>(GlobalLock(h));
    for (; w != nullptr && *w != 0; ++w) out += char(*w);  // the test's texts are ASCII
    GlobalUnlock(h);
  }
  CloseClipboard();
  return out;
}

using HostClipboard = testing::BoardTurn;

// Both directions in one run: the phone's text must reach the real clipboard, and a copy made as
// another program must reach the phone.
TEST_F(HostClipboard, APhoneSetsAndGetsTheWindowsClipboardThroughTheHost) {
  host::DataFolder data;
  ASSERT_TRUE(data.OpenData("qm-winclip"));
  auto screen = std::make_shared<host::screen::FakeScreen>();
  {
    // The host, the board and the phone end with this block, before the data folder they were
    // given.
    auto h = host::Host::NewOn(data.store(), screen, {});
    auto board = std::make_shared<Clipboard>();
    host::Parts parts;
    parts.clipboard = board;
    (void)clipboard::Start(*h, parts);
    // Set refuses while the board has no window, so this also shows that the feature's start
    // brought it up.
    if (!board->Set("start")) GTEST_SKIP() << "no clipboard to watch here";
    // Port 0 lets the system choose a free one, which the phone then asks the host for.
    ASSERT_TRUE(h->Listen("127.0.0.1:0"));
    auto phone = host::PairedPhone(data.store(), h->ListeningPort(), 5);
    ASSERT_TRUE(phone);
    phone->Send(protocol::kClientInfo, R"({"name":"Pixel"})");
    // Up to about three seconds for the phone's session to be streaming before its clipboard text
    // is sent.
    for (int i = 0; i < 300 && !h->Streaming(); ++i) Sleep(10);
    phone->Send(protocol::kPhoneClipboard, "from the phone");
    for (int i = 0; i < 300 && ReadBoard() != "from the phone"; ++i) Sleep(10);
    EXPECT_EQ(ReadBoard(), "from the phone");
    // A different text from the one the phone set; the same one would be taken as known and not
    // reported.
    testing::Copy({{CF_UNICODETEXT, testing::Utf16(L"from the PC")}});
    auto rec = phone->NextOf(protocol::kClipboard, 5s);
    ASSERT_TRUE(rec);
    EXPECT_EQ(base::AsText(rec->payload()), "from the PC");
  }
}

}  // namespace
}  // namespace quillmere::winparts
