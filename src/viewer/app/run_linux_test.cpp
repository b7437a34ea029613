/*
 * Runs the real Run on a task of its own, over a fake backend and a test folder, and watches it
 * from outside through the viewer-url file, the output stream, the log and the page address. Since
 * Run blocks until the viewer is done, a test first waits for the file, then acts, then cancels
 * the context or lets the page go, and reads the returned status. Browsers are small shell scripts
 * in a temporary folder that is made the whole PATH.
 */
#include "viewer/app/run.h"

#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <sstream>

#include "core/base/files.h"
#include "core/base/log_capture.h"
#include "net/wire/socket.h"
#include "viewer/app/app_testing.h"
#include "viewer/app/page_server.h"

namespace quillmere::viewer::app::testing {
namespace {

using namespace std::chrono_literals;

class RunTest : public AppTest {
 protected:
  // Members are destroyed in reverse order, and the destructor of a std::async future waits for
  // its task, so ctx and out outlive the Run that uses them. Cancel ctx before dropping this,
  // unless Run ends by itself.
  struct Running {
    base::Context ctx = base::Context::Background().Child();
    std::ostringstream out;
    std::future<base::Status> done;
  };
  std::unique_ptr<Running> Launch(int port = 0, RunSettings settings = {}) {
    auto r = std::make_unique<Running>();
    settings.app.hostname = "here";
    // The task keeps a plain pointer to the Running, which stays good when the unique_ptr is
    // returned, as the object itself doesn't move. Settings are copied because Launch returns
    // before Run does.
    r->done = std::async(std::launch::async, [this, rr = r.get(), port, settings] {
      return app::Run(rr->ctx, port, true, Cfg(), FakeBackend(), rr->out, settings);
    });
    return r;
  }
  // The file's text once it is there and differs from `old`.
  std::string Url(const std::string& old = "") {
    std::string url;
    EXPECT_TRUE(base::Eventually([&] {
      auto text = base::ReadFile(dir_ / "viewer-url");
      if (!text || text->empty() || *text == old) return false;
      url = *text;
      return true;
    }));
    return url;
  }
};

TEST_F(RunTest, ASecondViewFindsTheFirstAndTheFirstCleansUpOnStop) {
  auto first = Launch();
  const std::string file = Url();
  // Run writes the address and one newline, and the address itself ends in a slash, so dropping
  // the last character gives the exact URL.
  ASSERT_TRUE(file.ends_with("/\n"));
  const std::string url = file.substr(0, file.size() - 1);
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "viewer-url").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Answers(url));

  std::ostringstream out;
  ASSERT_TRUE(app::Run(base::Context::Background(), 0, true, Cfg(), FakeBackend(), out));
  EXPECT_EQ(out.str(), "Quillmere is already open: " + url + "\n");
  // The second Run returned before it wrote anything, and it must not remove the file on its way
  // out either: the first viewer still owns it.
  EXPECT_EQ(base::ReadFile(dir_ / "viewer-url").value_or(""), file);

  // Cancelling makes Run's SleepFor return false, which ends its loop; the file is removed as Run
  // returns.
  first->ctx.Cancel();
  ASSERT_EQ(first->done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first->done.get());
  EXPECT_EQ(first->out.str(), "Quillmere: " + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "viewer-url"));
}

TEST_F(RunTest, AStaleAddressIsReplacedAndATakenPortFails) {
  // This listener holds the port but no one here answers a request on it, so the GET in Answers
  // can't get its 200.
  auto l = wire::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(l);
  const int taken = (*l)->Port();
  // Something that is no viewer answers on that port: not taken for one.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "viewer-url", "http://127.0.0.1:" + std::to_string(taken) + "/x/\n"));
  std::ostringstream out;
  const auto asked = std::chrono::steady_clock::now();
  const auto st = app::Run(base::Context::Background(), taken, true, Cfg(), FakeBackend(), out);
  EXPECT_FALSE(st);
  EXPECT_EQ(out.str(), "");
  // At once: a live listener won't let the port go however long one waits.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, PageServerSettings{}.listen_wait / 2);
  // The failed Run gave up before writing the file, so the stale text is still there; Url(stale)
  // skips it and waits for the new address.
  auto second = Launch();
  const std::string stale = "http://127.0.0.1:" + std::to_string(taken) + "/x/\n";
  EXPECT_NE(Url(stale), stale);
  second->ctx.Cancel();
  EXPECT_TRUE(second->done.get());
}

TEST_F(RunTest, AnswersOnlyALiveViewerOfThisUser) {
  // The first five are refused while the text is parsed: wrong prefix three times, then no digits,
  // then a port above 65535. The last one parses and fails only because no viewer is on port 1.
  for (const std::string& url : std::vector<std::string>{"", "http://localhost:80/", "https://127.0.0.1:1/", "http://127.0.0.1:/x/",
                                "http://127.0.0.1:99999/", "http://127.0.0.1:1/nothing-listens/"})
    EXPECT_FALSE(Answers(url)) << url;
}

TEST_F(RunTest, TheViewerEndsOnceThePageHasBeenGoneLongEnough) {
  base::LogCapture log;
  RunSettings settings;
  settings.tick = 10ms;
  settings.gone_limit = 100ms;
  auto r = Launch(0, settings);
  const std::string file = Url();
  // 300 ms is three times gone_limit, so this would end early if the time before the first page
  // counted as idle.
  const std::string url = file.substr(0, file.size() - 1);
  // No page ever came: it keeps running.
  EXPECT_EQ(r->done.wait_for(300ms), std::future_status::timeout);
  {
    web::Options o;
    o.proxy_from_env = false;
    web::Client client(o);
    const std::string host = url.substr(7, url.find('/', 7) - 7);
    auto ws = client.Dial(base::Context::Background().WithTimeout(5s),
                          "ws://" + url.substr(7) + "ws", {{"Origin", "http://" + host}});
    ASSERT_TRUE(ws) << ws.error().message();
    // Waiting for a first message shows that the server has taken the socket up before it is
    // closed again.
    ASSERT_TRUE((*ws)->Read(base::Context::Background().WithTimeout(5s)));
    (*ws)->Close(1000, "");
  }
  ASSERT_EQ(r->done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(r->done.get());
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("viewer: the window was closed; done") != std::string::npos;
  }));
}

// A PATH of one folder for a test, put back after.
class OnlyPath {
 public:
  // PATH belongs to the whole process, so programs started meanwhile see it too; the scripts
  // therefore use shell builtins or full paths.
  explicit OnlyPath(const std::filesystem::path& dir) {
    // Copied into a string, as setenv may invalidate what getenv returned.
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~OnlyPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST_F(RunTest, TheBrowserOpensThePageInAWindowOfItsOwnElseTheURLHandler) {
  base::TempDir bin("qm-viewer-bin");
  OnlyPath path(bin.path());
  const std::string url = "http://127.0.0.1:1/x/";
  // The folder is still empty: no browser and no xdg-open is found, which leaves the bare name.
  EXPECT_EQ(BrowserCommand(url), (std::vector<std::string>{"xdg-open", url}));
  // A browser that notes how it was started.
  const auto args = bin / "args";
  ASSERT_TRUE(base::WriteFileAtomic(bin / "chromium", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + args.string() + "\n", 0755));
  EXPECT_EQ(BrowserCommand(url),
            (std::vector<std::string>{(bin / "chromium").string(), "--app=" + url, "--window-size=1280,820"}));
  // `view` without -no-open starts it with the page's address.
  auto r = std::make_unique<Running>();
  // Launch always passes no_open as true, so the tests that need a browser start Run themselves.
  r->done = std::async(std::launch::async, [this, rr = r.get()] {
    RunSettings settings;
    settings.app.hostname = "here";
    return app::Run(rr->ctx, 0, false, Cfg(), FakeBackend(), rr->out, settings);
  });
  const std::string file = Url();
  // The script prints one argument per line; file already ends in a newline, which closes the
  // first of them.
  EXPECT_TRUE(base::Eventually([&] { return base::ReadFile(args).value_or("") == "--app=" + file + "--window-size=1280,820\n"; }))
      << base::ReadFile(args).value_or("");
  r->ctx.Cancel();
  EXPECT_TRUE(r->done.get());
}

// A browser with no display to open on ends at once: the person hears how to
// open the page by hand, and the viewer keeps serving it.
TEST_F(RunTest, ABrowserThatEndsAtOnceIsToldAndTheViewerServesOn) {
  base::TempDir bin("qm-viewer-bin");
  OnlyPath path(bin.path());
  ASSERT_TRUE(base::WriteFileAtomic(bin / "chromium", "#!/bin/sh\nexit 1\n", 0755));
  base::LogCapture log;
  auto r = std::make_unique<Running>();
  r->done = std::async(std::launch::async, [this, rr = r.get()] {
    RunSettings settings;
    settings.app.hostname = "here";
    return app::Run(rr->ctx, 0, false, Cfg(), FakeBackend(), rr->out, settings);
  });
  const std::string file = Url();
  const std::string url = file.substr(0, file.size() - 1);
  // The script's exit status 1 comes back through wait, and as no page has come by then, Run's
  // browser task logs it.
  EXPECT_TRUE(log.WaitFor("viewer: couldn't open a browser (it ended with status 1): open " + url + " yourself"));
  EXPECT_EQ(r->done.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(Answers(url));
  r->ctx.Cancel();
  EXPECT_TRUE(r->done.get());
}

// A second `view` hands the page to a browser and ends, however long that
// browser stays open.
TEST_F(RunTest, ASecondViewLeavesItsBrowserOpenAndEnds) {
  auto first = Launch();
  const std::string file = Url();
  const std::string url = file.substr(0, file.size() - 1);
  base::TempDir bin("qm-viewer-bin");
  OnlyPath path(bin.path());
  const auto pid = bin / "pid";
  // The process id is written aside and moved into place, so a reader never sees half of it. exec
  // keeps the same id, so it names the sleep that follows.
  ASSERT_TRUE(base::WriteFileAtomic(bin / "chromium",
                                    "#!/bin/sh\necho $$ > " + pid.string() + ".tmp\n/bin/mv " + pid.string() +
                                        ".tmp " + pid.string() + "\nexec /bin/sleep 60\n",
                                    0755));
  std::ostringstream out;
  auto second = std::async(std::launch::async, [&] {
    return app::Run(base::Context::Background(), 0, false, Cfg(), FakeBackend(), out);
  });
  // The limit is well under the browser's 60 seconds, so a Run that waited for it would fail here.
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready) << "the second view waits for its browser";
  EXPECT_TRUE(second.get());
  EXPECT_EQ(out.str(), "Quillmere is already open: " + url + "\n");
  // The browser outlived the view that started it.
  std::string browser;
  ASSERT_TRUE(base::Eventually([&] { return !(browser = base::ReadFile(pid).value_or("")).empty(); }));
  const pid_t p = std::stoi(browser);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(p, 0), 0);
  ::kill(p, SIGKILL);
  first->ctx.Cancel();
  EXPECT_TRUE(first->done.get());
}

}  // namespace
}  // namespace quillmere::viewer::app::testing
