/*
 * Answers the assistant's questions about this computer, its phones and its apps, and fills the
 * assistant's table with all its tools. Each tool here decodes its arguments before it asks the
 * host, then pairs a sentence for people with a structured value. ToolStats is the one that
 * answers later: it samples, waits through options.later and samples again. AddTools supplies that
 * timer when the options have none, and reads the system's name once for all status calls.
 */
#include <algorithm>

#include "core/base/files.h"
#include "core/base/for_people.h"
#include "core/base/format.h"
#include "core/base/unicode.h"
#include "core/stats/proc_text.h"
#include "features/mcp/args.h"
#include "features/mcp/phones.h"
#include "features/mcp/tools.h"

namespace quillmere::mcp {

namespace {

using S = Shape;

// Drops the fraction of a second, so 12:00:00.9 is told as 12:00:00.
std::string When(base::Time t) { return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t), true); }

}  // namespace

// Any system but windows is read as Linux, from files under root. Without a name from os-release
// it is Linux, and without the kernel file the bracket is left out.
std::string OsName(const HostFacts& facts, const std::filesystem::path& root) {
  // With an empty os_version, trimming takes off the space left at the end and gives Windows
  // alone.
  if (facts.system == "windows") return std::string(base::TrimSpace("Windows " + facts.os_version));
  // The paths have no leading slash because joining an absolute path would replace root.
  std::string name = stats::ParseOsRelease(base::ReadFile(root / "etc/os-release").value_or(""));
  if (name.empty()) name = "Linux";
  if (auto kernel = base::ReadFile(root / "proc/sys/kernel/osrelease"))
    name += " (Linux " + std::string(base::TrimSpace(*kernel)) + ")";
  return name;
}

Result ToolStatus(ToolHost& host, std::string_view args, const std::string& os) {
  if (auto a = Decode(args, S::Record({})); !a) return Fail(a.error().message());
  const HostFacts facts = host.Facts();
  base::Json linked = base::Json::array();
  // One copy of the links serves both the rows and the sentence, so the two agree even if a link
  // comes or goes meanwhile.
  const auto links = host.LiveLinks();
  for (const auto& l : links) {
    // 1 is relay and 2 is p2p; every other value reads as direct.
    const char* path = l.path == 1 ? "relay" : l.path == 2 ? "p2p" : "direct";
    // A link that is both a deck and a watcher is told as a deck.
    const char* role = l.deck ? "deck" : l.watcher ? "viewer" : "beside";
    linked.push_back({{"device", l.device},
                      {"kind", l.kind.empty() ? "phone" : l.kind},
                      {"name", l.name},
                      {"path", path},
                      {"role", role},
                      {"since", When(l.since)}});
  }
  // Without MIDI only these two members are given; clients and name are left out.
  base::Json midi = {{"available", false}, {"open", false}};
  if (const auto m = host.Midi()) {
    midi = {{"available", m->available}, {"clients", m->clients}, {"name", m->name}, {"open", m->open}};
  }
  const base::Json value = {{"anywhere", {{"on", facts.relay}}},
                            {"build", facts.build},
                            {"linked", linked},
                            {"midi", midi},
                            {"model", facts.model},
                            {"name", facts.name},
                            {"os", os},
                            {"version", facts.version}};
  std::string text = base::Sprintf("%s (%s), Quillmere %s. ", facts.name, os, facts.version);
  if (links.empty()) {
    text += "Nothing is linked right now.";
  } else if (links.size() == 1) {
    // Rows were added in the order of links, so linked[0] is the same link as links[0].
    text += base::Sprintf("Linked: %s (%s).", links[0].name, linked[0]["role"].get<std::string>());
  } else {
    text += base::Sprintf("%d links up now.", links.size());
  }
  return OK(text, value);
}

namespace {

Result StatsAnswer(base::Json sample) {
  // Plain values, every number as floating point, as a reader of the record would have them.
  const auto plain = [](auto&& self, base::Json& v) -> void {
    // The lambda gets itself as self, because a lambda can't call itself by name. 7 becomes 7.0,
    // while text, booleans and null stay as they are.
    if (v.is_number()) v = v.get<double>();
    if (v.is_structured()) {
      for (auto& item : v) self(self, item);
    }
  };
  // Anything but an object becomes an empty one, so the answer's value is an object even after a
  // failed reading.
  if (!sample.is_object()) sample = base::Json::object();
  plain(plain, sample);
  std::string text = "This computer's numbers now.";
  const auto cpu = sample.find("cpu");
  const auto memory = sample.find("memory");
  // Both parts have to be objects, or the general sentence stays. A number missing inside them
  // reads as 0.
  if (cpu != sample.end() && cpu->is_object() && memory != sample.end() && memory->is_object()) {
    const auto num = [](const base::Json& o, const char* key) {
      const auto it = o.find(key);
      return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    // The structured value keeps the exact numbers; the sentence is for people.
    text = base::Sprintf("CPU %s%% busy, memory %s of %s used.", base::FormatShortest(num(*cpu, "usage")),
                         base::BytesForPeople(num(*memory, "used")), base::BytesForPeople(num(*memory, "total")));
  }
  return OK(text, sample);
}

}  // namespace

void ToolStats(ToolHost& host, std::string_view args, const ToolOptions& options, Answer answer) {
  if (auto a = Decode(args, S::Record({})); !a) return answer(Fail(a.error().message()));
  // Shared because options.later takes a std::function, whose callable has to be copyable. The
  // callback keeps the sampler alive until the second sample.
  std::shared_ptr<ToolHost::Sampler> sampler = host.NewSampler();
  sampler->Sample();  // primes the rates that need two readings
  auto second = [sampler, answer = std::move(answer)]() mutable {
    base::Json sample = sampler->Sample();
    sampler.reset();  // closed before the answer goes
    answer(StatsAnswer(std::move(sample)));
  };
  // Without a timer the second sample follows at once, and stats_gap isn't used.
  if (!options.later) return second();
  options.later(options.stats_gap, std::move(second));
}

Result ToolPhones(ToolHost& host, std::string_view args) {
  if (auto a = Decode(args, S::Record({})); !a) return Fail(a.error().message());
  const auto phones = PhoneList(host);
  const auto links = host.LiveLinks();
  base::Json list = base::Json::array();
  std::string text;
  for (const auto& p : phones) {
    const bool linked = std::any_of(links.begin(), links.end(), [&](const LiveLink& l) { return l.device == p.id; });
    // Stays null for a phone whose deck isn't held, so every entry has the member.
    base::Json deck = nullptr;
    if (const auto d = host.Decks().InfoOf(p.id)) {
      // The store's own is told as this_computer, the name the deck tools take for a layout.
      deck = {{"pending", d->pending}, {"synced", When(d->synced_at)},
              {"uses", d->uses == "own" ? "this_computer" : "everywhere"}};
    }
    base::Json entry = {{"deck", deck}, {"id", p.id}};
    // A zero time means that no sighting was recorded, so the member is left out and not told as a
    // date.
    if (p.last_seen != base::Time{}) entry["last_seen"] = When(p.last_seen);
    entry["linked"] = linked;
    entry["name"] = ShownName(p);
    entry["paired"] = When(p.paired_at);
    list.push_back(std::move(entry));
    // The first phone brings the opening word and later ones a comma, as in Paired: A (linked
    // now), B (not linked). The full stop is added after the loop.
    text += (text.empty() ? "Paired: " : ", ") +
            base::Sprintf("%s (%s)", ShownName(p), linked ? "linked now" : "not linked");
  }
  text = phones.empty() ? "No phone is paired with this computer yet." : text + ".";
  return OK(text, {{"phones", list}});
}

Result ToolApps(ToolHost& host, std::string_view args) {
  auto a = Decode(args, S::Record({{"search", S::Text()}, {"limit", S::Integer()}}));
  if (!a) return Fail(a.error().message());
  int64_t limit = 100;
  // A null limit counts as none given and leaves 100; reading it as a number would throw. 0 and
  // 501 are refused.
  if (a->contains("limit") && !(*a)["limit"].is_null()) {
    limit = (*a)["limit"].get<int64_t>();
    if (limit < 1 || limit > 500) return Fail("limit is 1 to 500");
  }
  const std::string given = a->contains("search") && (*a)["search"].is_string() ? (*a)["search"].get<std::string>() : "";
  // Matching uses the trimmed lower-case form, while the sentence quotes the text as given. A
  // search of spaces alone becomes empty and lets every app through.
  const std::string search = base::ToLower(base::TrimSpace(given));
  const auto catalog = host.Apps();
  // No value means there is no desktop; a value holding an error means it was asked and failed.
  // Each gets its own sentence.
  if (!catalog) return Fail("this computer's desktop isn't up, so its apps can't be listed");
  if (!*catalog) {
    return Fail(base::Sprintf("this computer's desktop isn't answering, so its apps can't be listed: %v",
                              catalog->error()));
  }
  base::Json apps = base::Json::array();
  int64_t total = 0;
  for (const auto& app : **catalog) {
    if (!search.empty() && base::ToLower(app.name).find(search) == std::string::npos &&
        base::ToLower(app.id).find(search) == std::string::npos) {
      continue;
    }
    // Counts every match, also those past the limit. With a limit of 2 and 5 matches, two rows go
    // out, total is 5 and the text reads 5 apps (the first 2 here).
    ++total;
    if (int64_t(apps.size()) < limit) {
      apps.push_back({{"id", app.id}, {"name", app.name}, {"running", app.running}, {"icon", app.icon}});
    }
  }
  std::string text = base::Sprintf("%d apps", total);
  if (!search.empty()) text += base::Sprintf(" match “%s”", given);
  if (int64_t(apps.size()) < total) text += base::Sprintf(" (the first %d here)", apps.size());
  return OK(text + ".", {{"apps", apps}, {"total", total}});
}

// The tools keep host by reference, and the default timer keeps assistant, so both have to outlive
// any call still waiting.
void AddTools(Assistant& assistant, ToolHost& host, ToolOptions options) {
  if (!options.later) {
    options.later = [&assistant](base::Duration d, std::function<void()> fn) { assistant.Later(d, std::move(fn)); };
  }
  // The system's name does not change while the host runs: read once here,
  // so a status call is the host's memory alone.
  assistant.Add("get_computer_status",
                AtOnce([&host, os = OsName(host.Facts(), options.root)](std::string_view a) {
                  return ToolStatus(host, a, os);
                }),
                Runs::kInline);
  // The phones are the pairing store's published copy and the deck store's
  // memory: answered where they are asked. The rest read the system or the
  // desktop, or keep a notice or files on disk.
  assistant.Add("list_phones", AtOnce([&host](std::string_view a) { return ToolPhones(host, a); }), Runs::kInline);
  // The tool holds its own copy of options, since the parameter ends with AddTools. The copy is
  // made after later was filled in above, so it has the timer.
  assistant.Add("get_system_stats", [&host, options](std::string_view a, Answer answer) {
    ToolStats(host, a, options, std::move(answer));
  });
  assistant.Add("list_apps", AtOnce([&host](std::string_view a) { return ToolApps(host, a); }));
  assistant.Add("send_to_phone", [&host](std::string_view a, Answer answer) { ToolSend(host, a, std::move(answer)); });
  assistant.Add("notify_phone", [&host](std::string_view a, Answer answer) { ToolNotify(host, a, std::move(answer)); });
  AddDeckTools(assistant, host);
}

}  // namespace quillmere::mcp
