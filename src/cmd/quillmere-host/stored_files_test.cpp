// The readers of every file the host and its commands keep in the data
// folder, each on the file with every member of its planted as each JSON type
// (also inside the lists and maps those members hold): a file that can't be
// read is read as one, never as a crash or a throw.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/awake/keeper.h"
#include "agents/away/settings.h"
#include "agents/disk/store.h"
#include "agents/guard/settings.h"
#include "agents/limits/store.h"
#include "agents/resume/book.h"
#include "agents/resume/local.h"
#include "agents/sessions/turns.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/planted_json_testing.h"
#include "core/base/temp_dir_testing.h"
#include "features/deck/store.h"
#include "features/mcp/remote.h"
#include "features/notices/notices.h"
#include "net/setupcounts/counts.h"
#include "net/store/store.h"
#include "viewer/deckview/book.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;
using base::testing::EveryPlanting;
using base::testing::Planted;

// Ties one stored file to the member names planted in it and the calls that then read it. The name
// is joined to the data folder, so it is the bare name of a file directly inside it.
struct Reader {
  std::string file;
  // The names are one flat list whatever level of the file they belong to, such as "devices" and
  // "device" for away-alerts.json. A member missing from the list is never planted, so a reader
  // that gains a member needs its name added here.
  std::vector<std::string> keys;
  // Reads the data folder's file as the host and the commands do, and uses what it read.
  std::function<void(const fs::path& data)> read;
};

// A device id of 32 characters. The lookups that need a device use this same id, and the deck test
// also uses it as the file's name and inside the record.
const std::string kDevice(32, 'a');

// Builds the table the first test walks, with one row for each file. The results are cast to void
// because no particular value is expected from a damaged file: the calls only have to come back.
// Calling the getters matters as much as opening, since a member of the wrong type may not be
// touched until something asks for it.
std::vector<Reader> Readers() {
  return {
      {"mcp-remote.json",
       {"on", "connector", "allowed", "client", "from", "at"},
       [](const fs::path& data) {
         // Open may refuse a planted file, and that counts as a pass; the getters run only on a
         // remote it did give.
         if (auto remote = mcp::Remote::Open(data)) {
           (void)(*remote)->On();
           (void)(*remote)->URL();
           (void)(*remote)->Status();
           (void)(*remote)->Command("status", "");
         }
       }},
      {"awake.json", {"battery", "changedAt", "on"}, [](const fs::path& data) { (void)agents::awake::Load(data); }},
      {"away-alerts.json",
       {"v", "agents", "notices", "devices", "device", "id", "session", "at", "left"},
       [](const fs::path& data) {
         auto store = agents::away::Store::Open(data.string());
         (void)store.Ids();
       }},
      {"agent-disk.json",
       {"at", "atLeast", "bytes", "docker", "files", "folders", "measured", "newest", "ok", "reclaimable", "size"},
       [](const fs::path& data) {
         auto store = agents::disk::Store::Open(data, false);
         (void)store.Encode();
         (void)store.Due("/p", 0);
       }},
      {"continues.json",
       {"entries", "account", "asked", "device", "dir", "done", "due", "edit", "firstDue", "id", "made", "session",
        "state", "text", "title", "tool", "toolName", "typed", "wait", "why"},
       [](const fs::path& data) {
         (void)agents::resume::Waiting(data);
         // The same file goes through two readers: Waiting takes the folder, while ReadBook takes
         // the text, with an empty string standing in when the file can't be read.
         auto book = agents::resume::ReadBook(base::ReadFile(data / "continues.json").value_or(""));
         (void)book.Encode();
         (void)book.Wire(0);
         (void)book.Scheduled();
       }},
      {"agent-limits.json",
       {"accounts", "account", "alerts", "ask", "asked", "at", "claudeSignIns", "credits", "creditsAt", "current",
        "devices", "edits", "email", "hits", "id", "key", "lastOk", "lastRun", "made", "mark", "marks", "plan",
        "queue", "signedIn", "stamped", "tool", "unmarked", "used", "went", "where", "windows", "worked"},
       [](const fs::path& data) {
         auto store = agents::limits::Store::Load(data, "Desk");
         // Unlike the remote above, this store must come back whatever the file holds. A failed
         // ASSERT here returns from this lambda alone, so the failure is recorded and the loop
         // goes on to the next planting.
         ASSERT_TRUE(store);
         (void)store->Snapshot();
         (void)store->Summary();
         (void)store->StateJson();
         (void)store->Kept(kDevice);
       }},
      {"agent-turns.json",
       {"sessions", "turns", "lengths"},
       [](const fs::path& data) {
         // Turns is given the path of the file itself, not the data folder.
         agents::sessions::Turns turns((data / "agent-turns.json").string());
         (void)turns.Median("claude-code", "/p");
       }},
      {"guard.json",
       {"always", "at", "background", "changedAt", "dir", "fallback", "installed", "long", "loop", "on", "risk",
        "timeout", "what"},
       [](const fs::path& data) { (void)agents::guard::Settings::Load(data); }},
      {"notify.json",
       {"at", "body", "copy", "from", "id", "title", "url"},
       [](const fs::path& data) {
         auto queue = notices::Queue::Open(data);
         // The queue must open on any planting, since For is called through it on the next line.
         ASSERT_TRUE(queue);
         (void)queue->For(kDevice);
       }},
      {"setup-counts.json",
       {"ask", "at", "campaign", "content", "edition", "from", "installId", "kind", "name", "pending", "sdk", "seen",
        "source", "system", "version", "via"},
       [](const fs::path& data) {
         (void)setupcounts::Load(data);
         (void)setupcounts::Off(data);
         (void)setupcounts::Refused(data);
       }},
      {"setup-armed.json",
       {"code", "until"},
       [](const fs::path& data) {
         // Open gives a result that holds a pointer, hence the double dereference below; its error
         // text is added to the failure to show what the store refused.
         auto store = store::Store::Open(data.string());
         ASSERT_TRUE(store) << store.error().message();
         (void)(*store)->KeptSetup();
         (void)(*store)->SetupArmed();
       }},
      {"viewer-deck.json",
       {"book", "pages", "syncedAt", "layout", "device"},
       [](const fs::path& data) {
         auto book = viewer::deckview::Book::Open(data);
         ASSERT_TRUE(book);
         (void)book->Current();
         (void)book->Phones();
       }},
  };
}

// Runs each reader against each planting, so the cases are the rows of Readers() times the shapes
// and values EveryPlanting() gives.
TEST(StoredFiles, EveryReaderTakesMembersOfEveryType) {
  for (const auto& r : Readers()) {
    for (const auto& p : EveryPlanting()) {
      // Names the file and the planting in a failure, including one raised by an ASSERT inside the
      // reader's lambda, where neither is known.
      SCOPED_TRACE(r.file + ", " + p.what);
      // A new folder for each planting keeps whatever a reader writes beside or over its file out
      // of the next case.
      const base::TempDir data("qm-stored-files");
      // A file that can't be written ends the whole test, because a reader run on an empty folder
      // would pass without proving anything.
      ASSERT_TRUE(base::WriteFileAtomic(data / r.file, Planted(r.keys, p.shape, p.value)));
      EXPECT_NO_THROW(r.read(data.path()));
    }
  }
}

// A phone's Control Deck is read only under its own device id: the id stays, and the book, the palette and the
// queued edits hold every member of theirs planted.
TEST(StoredFiles, APhonesDeckTakesMembersOfEveryType) {
  // Names from the book, the palette and the queued edits together, planted as one set, so the
  // same text can serve for each of those parts below.
  const std::vector<std::string> keys = {
      "agents", "base", "by", "colors", "columns", "columnsWide", "commands", "description", "detail", "everywhere",
      "format", "hint", "icons", "id", "keys", "label", "name", "notify", "op", "ops", "own", "page", "pages",
      "palette", "profile", "rev", "summary", "syncedAt", "seq", "templates", "tool", "uses", "v"};
  for (const auto& p : EveryPlanting()) {
    SCOPED_TRACE(p.what);
    const base::TempDir data("qm-stored-deck");
    const std::string book = Planted(keys, p.shape, p.value);
    // The planted value is pasted in as JSON text without quotes: a value of null would give
    // "notify":null,"syncedAt":null,"seq":null. The queue gets two entries, one an object with the
    // planted members and one the bare value, so an edit that isn't an object at all is covered
    // too.
    const std::string record = base::Sprintf(
        R"({"device":"%s","book":%s,"palette":%s,"pending":[%s,%s],"notify":%s,"syncedAt":%s,"seq":%s})", kDevice,
        book, book, book, p.value, p.value, p.value, p.value);
    fs::create_directories(data / "decks");
    // The file is named after the device id that the record also carries, and lies in the decks
    // folder. The deck store below is opened on that folder, the viewer's book on the data folder
    // above it.
    ASSERT_TRUE(base::WriteFileAtomic(data / "decks" / (kDevice + ".json"), record));
    // Both readers run in one block, so the viewer opens and imports the file while the host's
    // store still has it open.
    EXPECT_NO_THROW({
      auto decks = deck::Store::Open(data / "decks");
      (void)decks->Has(kDevice);
      (void)decks->InfoOf(kDevice);
      (void)decks->ViewOf(kDevice);
      (void)decks->Pending(kDevice);
      (void)decks->Devices();
      // The viewer's book of decks reads the same files.
      auto viewer = viewer::deckview::Book::Open(data.path());
      (void)viewer->Phones();
      (void)viewer->Import(kDevice);
    });
  }
}

}  // namespace
}  // namespace quillmere::cmd
