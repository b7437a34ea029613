#include "viewer/app/run.h"

#include <charconv>
#include <thread>

#include "core/base/ascii.h"
#include "core/base/files.h"
#include "core/base/log.h"
#include "net/loopback/loopback.h"
#include "net/web/web.h"
#include "viewer/app/page_server.h"

namespace quillmere::viewer::app {

bool Answers(const std::string& url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return false;
  const std::string_view rest = std::string_view(url).substr(prefix.size());
  const std::string_view digits = rest.substr(0, rest.find('/'));
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) return false;
  if (!loopback::ListenerIsOurs(port)) return false;
  web::Options options;
  options.proxy_from_env = false;
  options.request_timeout = std::chrono::seconds(1);
  options.connect_timeout = std::chrono::seconds(1);
  web::Client client(options);
  auto answer = client.Do(base::Context::Background().WithTimeout(std::chrono::seconds(1)), "GET", url, {});
  return answer && answer->status == 200;
}

namespace {

void CouldNotOpen(const base::Error& why, const std::string& url) {
  base::Logf("viewer: couldn't open a browser (%s): open %s yourself", why.message(), url);
}

}  // namespace

// The browsers this run started, each waited for on a task of its own so it
// leaves no zombie; one still open when the viewer ends is ended with it
// where the platform ties it to the viewer, as its page has nothing left to
// talk to. One that fails before the page ever came (no display, no browser
// behind the URL handler) is told like one that could not start, so the
// person learns to open the address by hand while the viewer keeps serving.
class Browsers {
 public:
  explicit Browsers(std::function<bool()> page_came) : page_came_(std::move(page_came)) {}
  ~Browsers() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
      for (auto& b : open_)
        if (b->kill) b->kill();
    }
    tasks_.Wait();
  }
  void Open(const std::string& url);

 private:
  const std::function<bool()> page_came_;
  std::mutex mu_;
  bool ending_ = false;
  std::vector<std::shared_ptr<StartedBrowser>> open_;
  base::TaskGroup tasks_;
};

// Hands the page to a browser that outlives this process and returns.
void OpenBrowser(const std::string& url) {
  if (auto started = StartBrowser(BrowserCommand(url), true); !started) CouldNotOpen(started.error(), url);
}

void Browsers::Open(const std::string& url) {
  auto started = StartBrowser(BrowserCommand(url));
  if (!started) return CouldNotOpen(started.error(), url);
  auto b = std::make_shared<StartedBrowser>(std::move(*started));
  {
    std::lock_guard lock(mu_);
    open_.push_back(b);
  }
  tasks_.Spawn([this, b, url] {
    const base::Status ended = b->wait ? b->wait() : base::Ok();
    std::lock_guard lock(mu_);
    std::erase(open_, b);
    if (!ended && !ending_ && !page_came_()) CouldNotOpen(ended.error(), url);
  });
}

base::Status Run(const base::Context& parent, int port, bool no_open, const Config& cfg, Backend backend,
                 std::ostream& out, RunSettings settings) {
  const auto url_file = cfg.dir / "viewer-url";
  if (auto text = base::ReadFile(url_file)) {
    const std::string url(base::TrimAscii(*text));
    if (Answers(url)) {
      out << "Quillmere is already open: " << url << "\n" << std::flush;
      if (!no_open) OpenBrowser(url);
      return base::Ok();
    }
  }
  const base::Context ctx = parent.Child();
  struct CancelOnReturn {
    base::Context c;
    ~CancelOnReturn() { c.Cancel(); }
  } cancel{ctx};
  auto app = App::New(ctx, cfg, std::move(backend), settings.app);
  if (!app) return base::Fail(app.error());
  Browsers browsers([a = app->get()] { return a->PageCame(); });  // ended before the App
  auto server = PageServer::Listen(**app, port);
  if (!server) return base::Fail(server.error());
  const std::string url = (*server)->Url();
  if (auto st = base::WriteFileAtomic(url_file, url + "\n", 0600); !st) return st;
  struct RemoveOnReturn {
    std::filesystem::path p;
    ~RemoveOnReturn() {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  } remove{url_file};
  out << "Quillmere: " << url << "\n" << std::flush;
  if (!no_open) browsers.Open(url);
  for (;;) {
    if (!parent.SleepFor(settings.tick)) {
      (*app)->Disconnect();
      return base::Ok();
    }
    if ((*app)->Idle() > settings.gone_limit) {
      base::Log("viewer: the window was closed; done");
      return base::Ok();
    }
  }
}

}  // namespace quillmere::viewer::app
