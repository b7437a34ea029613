// A stand-in for the program in the service's tests under the system. As
// "service run" it is the real service; as "service host" it waits for its
// stop request and leaves a mark; otherwise it is the user's worker: it
// reads its handle arguments and pipes as the worker does, says hello with
// what it found, echoes records, and ends on its parent's stop request.

#include <windows.h>

#include <thread>

#include "core/base/files.h"
#include "core/base/windows_text.h"
#include "host/workbridge/pipe.h"
#include "platform/windows/winsvc/service.h"

int wmain(int argc, wchar_t** argv) {
  using namespace quillmere;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.push_back(base::Narrow(argv[i]));
  if (words.size() >= 2 && words[0] == "service" && words[1] == "run") {
    return winsvc::Run(std::span(words).first(0)) ? 0 : 20;
  }
  if (words.size() >= 2 && words[0] == "service" && words[1] == "host") {
    auto args = winsvc::Started(std::span(words).subspan(2));
    if (!args) return 21;
    (void)winsvc::Stopped(*args).SleepFor(base::Duration::max());
    (void)base::WriteFileAtomic(winsvc::DataDir() / "host-stopped", "stopped\n", 0600);
    ExitProcess(0);
  }
  auto args = winsvc::Started(words);
  if (!args) return 10;
  auto pipes = winsvc::WorkerPipes(*args);
  if (!pipes) return 11;
  host::workbridge::WorkPipe pipe(std::move(pipes->first), std::move(pipes->second), std::chrono::seconds(5));
  // "probe=N": an event of the parent that must not have been inherited. A
  // handle of that number here is set: the parent sees its event set only
  // when the number reached its own event.
  std::string hello = "{\"caps\":[";
  const char* between = "";
  for (const auto& w : args->words) {
    if (w.rfind("probe=", 0) == 0) {
      DWORD flags = 0;
      const HANDLE h = reinterpret_cast<HANDLE>(std::stoull(w.substr(6)));
      if (GetHandleInformation(h, &flags)) SetEvent(h);
    }
    hello += between + ("\"" + w.substr(0, w.find('=')) + "\"");
    between = ",";
  }
  hello += "],\"pastes\":false}";
  if (!pipe.Write(host::workbridge::kHello, 0, hello)) return 12;
  const base::Context stop = winsvc::Stopped(*args);
  std::thread watcher([&] {
    (void)stop.SleepFor(base::Duration::max());
    pipe.Close();
  });
  for (;;) {
    auto f = pipe.Read();
    if (!f) break;
    if (f->msg == host::workbridge::kRecord) (void)pipe.Write(host::workbridge::kRecord, f->link, {f->payload});
  }
  const int code = stop.Done() ? 0 : 3;
  ExitProcess(static_cast<UINT>(code));  // the watcher waits for a stop that may never come
}
