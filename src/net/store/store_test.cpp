/*
 * Runs the pairing store against a real folder on disk and checks both what its calls answer and
 * the exact bytes they leave in the folder's files. The fixture supplies the folder, a clock the
 * tests move by hand and the captured log, so times such as kStart + 1h can be compared exactly.
 * Several stores opened on one folder play the running host and the one-shot commands, which share
 * nothing but the files and locks there. The tests go from identity and devices through concurrent
 * reads, kept codes and damaged or unsaved files to the announcement of the running host.
 */
#include "net/store/store.h"

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/base/planted_json_testing.h"
#include "core/base/wine.h"
#include "core/private/private.h"
#include "net/store/store_testing.h"

namespace quillmere::store {
namespace {

using namespace testing;

#ifdef _WIN32
// Windows keeps owner-only access in the folder's access list, which its files inherit.
void ExpectOwnerOnly(const fs::path& p, unsigned) {
  // For a file this returns without checking anything, so on Windows only the calls that name a
  // folder test something.
  if (!fs::is_directory(p)) return;
  if (base::UnderWine()) {
    // GTEST_SKIP returns from this helper only: the calling test runs on to its end and is
    // reported as skipped unless an expectation fails.
    GTEST_SKIP() << "wine keeps no access list set on a folder: it shows one made of the mode bits";
  }
  EXPECT_TRUE(private_::Check(p.string())) << p.string();
}
#else
void ExpectOwnerOnly(const fs::path& p, unsigned mode) {
  // Zeroed first, so a stat that fails leaves mode 0, which matches neither 0600 nor 0700 and
  // fails the check.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type but keeps the set-id and sticky bits, so these must be clear too.
  EXPECT_EQ(st.st_mode & 07777, mode) << p.string();
}
#endif

TEST_F(StoreTest, OpeningAnEmptyFolderMakesAnIdentity) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  const std::string text = Read("pairing.json");
  // regex_match has to cover the whole text, so this also pins the one-space indent, the missing
  // final line end and the absence of "firstPaired". A store that never held a device writes null
  // for the list; one whose devices were all forgotten writes [].
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\{\n \"hostId\": \"[0-9a-f]{32}\",\n \"relaySecret\": \"[0-9a-f]{64}\",\n"
                       " \"devices\": null\n\\}")))
      << text;
  ExpectOwnerOnly(dir_, 0700u);
  ExpectOwnerOnly(dir_ / "pairing.json", 0600u);
  EXPECT_EQ(base::HexEncode(s->HostID()), s->HostIDHex());
  EXPECT_NE(text.find(s->HostIDHex()), std::string::npos);
  EXPECT_NE(text.find(s->RelaySecret()), std::string::npos);
  // With no phone ever paired the answer is the zero time.
  EXPECT_EQ(s->FirstPairedAt(), base::Time{});

  // The identity stays across openings.
  auto again = OpenStore();
  EXPECT_EQ(again->HostIDHex(), s->HostIDHex());
  EXPECT_EQ(again->RelaySecret(), s->RelaySecret());
}

// The hash is taken over the 32 bytes the secret's hex stands for, not over its 64 characters.
// Hashing the text instead would give another room than a peer that hashes the bytes.
TEST_F(StoreTest, RoomIsTheHashOfTheSecretsBytes) {
  fs::create_directories(dir_);
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "pairing.json",
                                    "{\"hostId\":\"00112233445566778899aabbccddeeff\",\"relaySecret\":\"" +
                                        base::HexEncode(std::vector<uint8_t>{
                                            0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                            16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}) +
                                        "\"}"));
  auto s = OpenStore();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Room(), "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");
  // The first and last bytes pin the order in which the hex is decoded: "00" leads and "ff" ends.
  EXPECT_EQ(s->HostID()[0], 0x00);
  EXPECT_EQ(s->HostID()[15], 0xff);
}

TEST_F(StoreTest, DevicesSurviveAReopenInTheFilesLayout) {
  auto s = OpenStore();
  ASSERT_TRUE(s);
  auto phone = s->AddDevice(DeviceID(1), "");
  ASSERT_TRUE(phone);
  // The steps give each time its own form: pairing at 20:00:00 is written without a fraction, 1.5
  // s later as 20:00:01.5Z, and both touches after one more second as 20:00:02.5Z.
  Advance(1500ms);
  auto viewer = s->AddDevice(DeviceID(2), "Desk <PC>");
  ASSERT_TRUE(viewer);
  Advance(1s);
  // Names are cleaned before they are kept: this one ends as "Desk PC again", with one space where
  // the tab was and nothing left of the \x01. The kind "linux" makes the device a viewer.
  s->Touch(viewer->id, "Desk\tPC\x01 again", "linux");
  // An empty kind marks a phone, and the member is then left out of the file.
  s->Touch(phone->id, "Pixel", "");
  EXPECT_EQ(phone->id, "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d001");
  EXPECT_TRUE(std::regex_match(phone->key, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(phone->key, viewer->key);

  // The members' order and indent are part of the expectation. "firstPaired" is the phone's
  // pairing time, 20:00:00Z.
  const std::string want = "{\n"
                           " \"hostId\": \"" + s->HostIDHex() + "\",\n"
                           " \"relaySecret\": \"" + s->RelaySecret() + "\",\n"
                           " \"devices\": [\n"
                           "  {\n"
                           "   \"id\": \"d0d0d0d0d0d0d0d0d0d0d0d0d0d0d001\",\n"
                           "   \"key\": \"" + phone->key + "\",\n"
                           "   \"name\": \"Pixel\",\n"
                           "   \"pairedAt\": \"2026-12-18T20:00:00Z\",\n"
                           "   \"lastSeen\": \"2026-12-18T20:00:02.5Z\"\n"
                           "  },\n"
                           "  {\n"
                           "   \"id\": \"d0d0d0d0d0d0d0d0d0d0d0d0d0d0d002\",\n"
                           "   \"key\": \"" + viewer->key + "\",\n"
                           "   \"name\": \"Desk PC again\",\n"
                           "   \"pairedAt\": \"2026-12-18T20:00:01.5Z\",\n"
                           "   \"lastSeen\": \"2026-12-18T20:00:02.5Z\",\n"
                           "   \"kind\": \"linux\"\n"
                           "  }\n"
                           " ],\n"
                           " \"firstPaired\": \"2026-12-18T20:00:00Z\"\n"
                           "}";
  EXPECT_EQ(Read("pairing.json"), want);

  const auto before = s->Devices();
  s.reset();
  auto reopened = OpenStore();
  EXPECT_EQ(reopened->Devices(), before);
  // Opening a complete store leaves its text unchanged.
  EXPECT_EQ(Read("pairing.json"), want);
  auto found = reopened->Device(DeviceID(2));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->key, viewer->key);
  EXPECT_FALSE(reopened->Device(DeviceID(3)));

  EXPECT_TRUE(reopened->Forget(viewer->id));
  // The second call finds nothing to remove and answers false, which is how a caller tells the two
  // cases apart.
  EXPECT_FALSE(reopened->Forget(viewer->id));
  reopened.reset();
  auto third = OpenStore();
  ASSERT_EQ(third->Devices().size(), 1u);
  EXPECT_EQ(third->Devices()[0].id, phone->id);
}

// Pairing a known id replaces its entry instead of adding a second one. The key is new, so the one
// handed out before no longer matches, while the pairing time stays that of the first pairing.
TEST_F(StoreTest, PairingAgainGivesANewKeyAndKeepsTheFirstTime) {
  auto s = OpenStore();
  auto first = s->AddDevice(DeviceID(1), "a");
  s->AddDevice(DeviceID(2), "b");
  Advance(1h);
  auto second = s->AddDevice(DeviceID(1), "");
  ASSERT_TRUE(first && second);
  EXPECT_NE(second->key, first->key);
  EXPECT_EQ(second->paired_at, kStart);
  EXPECT_EQ(second->last_seen, kStart + 1h);
  const auto list = s->Devices();
  ASSERT_EQ(list.size(), 2u);
  // The device paired again moves to the end of the list, so the order here is device 2, then
  // device 1.
  EXPECT_EQ(list[0].id, base::HexEncode(DeviceID(2)));
  EXPECT_EQ(list[1], *second);
  // An id one byte short of 16 is refused.
  EXPECT_FALSE(s->AddDevice(std::vector<uint8_t>(15), ""));
}

TEST_F(StoreTest, FirstPairedOutlivesThePhonesAndIgnoresViewers) {
  auto s = OpenStore();
  auto phone = s->AddDevice(DeviceID(1), "phone");
  Advance(-1h);  // a viewer that paired earlier never counts
  auto viewer = s->AddDevice(DeviceID(2), "viewer");
  // The device counts as a viewer only once it has introduced itself with a kind. Its pairing time
  // is 19:00, an hour before the phone's, so a plain minimum over all devices would give 19:00
  // instead of 20:00.
  s->Touch(viewer->id, "", "windows");
  EXPECT_EQ(s->FirstPairedAt(), kStart);
  EXPECT_TRUE(s->Forget(viewer->id));
  EXPECT_TRUE(s->Forget(phone->id));
  EXPECT_NE(Read("pairing.json").find(" \"devices\": [],\n \"firstPaired\": \"2026-12-18T20:00:00Z\"\n}"),
            std::string::npos)
      << Read("pairing.json");
  EXPECT_EQ(s->FirstPairedAt(), kStart);
  s.reset();
  // No device is left to work the time out from, so it can only come from the "firstPaired" member
  // on disk.
  EXPECT_EQ(OpenStore()->FirstPairedAt(), kStart);
}

// Touch treats its two texts differently: an empty name means none was given and the old one
// stays, while an empty kind is a value of its own and replaces "windows".
TEST_F(StoreTest, TouchKeepsNamesAndTurnsViewersIntoPhones) {
  auto s = OpenStore();
  auto d = s->AddDevice(DeviceID(1), "Named");
  s->Touch(d->id, "", "windows");
  EXPECT_EQ(s->Devices()[0].name, "Named");
  EXPECT_EQ(s->Devices()[0].kind, "windows");
  s->Touch(d->id, "", "");
  EXPECT_EQ(s->Devices()[0].kind, "");
  s->Touch("no such device", "x", "");  // saved all the same, nothing changes
  EXPECT_EQ(s->Devices().size(), 1u);
}

// The host's handshakes read the devices while another thread saves: a
// save held up on the disk (here: the lock another process holds) must not
// hold the readers, and they see the state before it until it is written.
TEST_F(StoreTest, ReadersDoNotWaitBehindASave) {
  // The flag lets the signal fire just once, for the touch: AddDevice reads the same clock
  // earlier, and a second set_value on the promise would throw.
  std::atomic<bool> armed{false};
  std::promise<void> saving;
  auto opened = Store::Open(dir_.string(), [&] {
    if (armed.exchange(false)) saving.set_value();  // Touch reads the clock under the store's lock
    return Now();
  });
  ASSERT_TRUE(opened);
  auto& s = **opened;
  auto d = s.AddDevice(DeviceID(1), "before");
  ASSERT_TRUE(d);

  // A save needs this lock, so holding it here keeps the touch from reaching the disk until the
  // Release below.
  auto other = internal::FileLock::Try(dir_ / "pairing.lock", internal::LockKind::kExclusive);
  ASSERT_TRUE(other);
  armed = true;
  std::thread save([&] { s.Touch(d->id, "after", "windows"); });
  // Once this returns, the touch is inside the store with mu_ held. Reading any earlier could pass
  // simply because the save had not begun.
  saving.get_future().wait();
  // Device, Devices and FirstPairedAt are all called while the save is held up. They answer from
  // the published state, hence the old name and the empty kind.
  EXPECT_EQ(s.Device(DeviceID(1))->name, "before");
  EXPECT_EQ(s.Devices()[0].kind, "");
  EXPECT_EQ(s.FirstPairedAt(), kStart);
  other->Release();
  save.join();
  EXPECT_EQ(s.Device(DeviceID(1))->name, "after");
  EXPECT_EQ(s.Devices()[0].kind, "windows");
}

// Every save publishes a new copy of the devices and lets the one before
// go; a handshake looking a device up at that moment still finds it (the
// sanitizer build shows a reader left holding the freed copy).
TEST_F(StoreTest, ALookupFindsItsDeviceWhileSavesReplaceTheDevices) {
  // DeviceID takes a uint8_t, so the count has to stay at 255 or below for the ids to differ.
  constexpr int kDevices = 200;
  internal::PairingFile f;
  f.host_id = std::string(32, 'a');
  f.relay_secret = std::string(64, 'b');
  for (int i = 1; i <= kDevices; ++i) {
    Device d;
    d.id = base::HexEncode(DeviceID(static_cast<uint8_t>(i)));
    d.key = std::string(64, 'c');
    d.paired_at = d.last_seen = kStart;
    f.devices.push_back(d);
  }
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "pairing.json", internal::PairingText(f)));
  auto s = OpenStore();
  ASSERT_TRUE(s);
  // The readers look for the last entry of the list.
  const auto last = DeviceID(kDevices);
  std::atomic<bool> saving{true};
  std::atomic<int> missed{0}, looked{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (saving.load()) {
        if (!s->Device(last)) ++missed;
        ++looked;
      }
    });
  }
  while (looked.load() < 2) std::this_thread::yield();  // the readers are under way
  // Forgetting a device it does not hold reads the file and publishes it anew without writing it.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(s->Forget(std::string(32, 'f')));
  saving = false;
  // The threads hold s and the counters by reference, so they have to end before those go out of
  // scope.
  for (auto& t : readers) t.join();
  EXPECT_EQ(missed.load(), 0);
}

// Dashes are dropped wherever they stand and letters are raised to upper case. I, L, O and U are
// outside the alphabet and are refused, not read as 1 or 0, and so are codes of 7 or 9 characters.
TEST_F(StoreTest, KeepCodeAcceptsTheCodeAsTyped) {
  struct Case {
    const char* typed;
    const char* kept;  // nullptr: refused
  } cases[] = {
      {"y8y0-yd7x", "Y8Y0YD7X"}, {"Y8Y0YD7X", "Y8Y0YD7X"}, {"-y8y0yd7x-", "Y8Y0YD7X"},
      {"Y8Y0-YD7I", nullptr},    {"L8Y0-YD7X", nullptr},   {"O8Y0-YD7X", nullptr},
      {"U8Y0-YD7X", nullptr},    {"Y8Y0-YD7", nullptr},    {"Y8Y0-YD7XX", nullptr},
  };
  for (const auto& c : cases) {
    // Each case opens its own store on the same folder. The refused cases come after accepted ones
    // and still expect Kept() to be false, so a kept code lives in the store object and is not
    // picked up by the next opening.
    auto s = OpenStore();
    auto r = s->KeepCode(c.typed);
    if (c.kept == nullptr) {
      ASSERT_FALSE(r) << c.typed;
      // The message quotes the code as it was typed, before any cleaning.
      EXPECT_EQ(r.error().message(), base::Sprintf("%q isn't a pairing code: 8 of "
                                                   "0123456789ABCDEFGHJKMNPQRSTVWXYZ (a dash optional)",
                                                   c.typed));
      EXPECT_FALSE(s->Kept());
      continue;
    }
    ASSERT_TRUE(r) << c.typed;
    EXPECT_TRUE(s->Kept());
    // With a code kept, Offer puts that one on offer instead of making a fresh one, and Code()
    // gives it without the dash.
    s->Offer();
    EXPECT_EQ(s->Code(), c.kept);
  }
}

TEST_F(StoreTest, ABrokenStoreFailsTheOpeningAndIsLeftAsItIs) {
  // These range from text that is no JSON, through wrong types and malformed values, to an object
  // missing its closing brace. The date 0001-01-02 is refused although 0001-01-01T00:00:00Z is
  // accepted elsewhere as the zero time.
  const char* broken[] = {
      "not json",
      "[]",
      "{\"hostId\": 5}",
      "{\"hostId\": \"abc\"}",
      "{\"relaySecret\": \"zz\"}",
      "{\"devices\": {}}",
      "{\"devices\": [{\"id\": \"x\", \"pairedAt\": \"yesterday\"}]}",
      "{\"devices\": [{\"id\": \"x\", \"pairedAt\": \"0001-01-02T00:00:00Z\"}]}",
      "{\"hostId\": \"00112233445566778899aabbccddeeff\"",
  };
  fs::create_directories(dir_);
  for (const char* text : broken) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "pairing.json", text));
    auto s = Store::Open(dir_.string(), Clock());
    ASSERT_FALSE(s) << text;
    EXPECT_NE(s.error().message().find("isn't a valid pairing store"), std::string::npos) << s.error().message();
    EXPECT_EQ(Read("pairing.json"), text);
  }
  // A file that exists but cannot be read.
  fs::remove(dir_ / "pairing.json");
  // A folder under the file's name exists but can't be read as a file. That is reported as a
  // failed read, not as an invalid store, and must not be taken for a missing file, which would
  // bring a new identity.
  fs::create_directory(dir_ / "pairing.json");
  auto s = Store::Open(dir_.string(), Clock());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("reading the pairing store"), std::string::npos) << s.error().message();
  EXPECT_TRUE(fs::is_directory(dir_ / "pairing.json"));
#ifndef _WIN32
  // A symbolic link that leads nowhere is a store gone missing, not a folder without one.
  fs::remove(dir_ / "pairing.json");
  const fs::path target = dir_ / "elsewhere" / "pairing.json";
  fs::create_symlink(target, dir_ / "pairing.json");
  auto linked = Store::Open(dir_.string(), Clock());
  ASSERT_FALSE(linked);
  // rfind with position 0 looks only at the start, so the message has to begin with the path of
  // the link itself, not that of its target.
  EXPECT_EQ(linked.error().message().rfind(
                (dir_ / "pairing.json").string() + " isn't a valid pairing store (it is left as it is): ", 0),
            0u)
      << linked.error().message();
  EXPECT_TRUE(fs::is_symlink(dir_ / "pairing.json"));
  EXPECT_EQ(fs::read_symlink(dir_ / "pairing.json"), target);
  // Nothing was written through the link either.
  EXPECT_FALSE(fs::exists(target));
#endif
}

TEST_F(StoreTest, ReadersTakeWhatTheyKnowAndTheZeroTime) {
  fs::create_directories(dir_);
  // The file carries members the store doesn't know ("future", "other") and lacks the relay
  // secret. The first are skipped and the second is made, so the opening writes the file again.
  ASSERT_TRUE(base::WriteFileAtomic(
      dir_ / "pairing.json",
      "{\"hostId\":\"00112233445566778899aabbccddeeff\",\"future\":[1,2],\"devices\":[{\"id\":\"ab\","
      "\"name\":\"line\\none\",\"pairedAt\":\"0001-01-01T00:00:00Z\",\"lastSeen\":\"2026-12-18T21:00:00+01:00\","
      "\"other\":true}]}"));
  auto s = OpenStore();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->HostIDHex(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(s->RelaySecret().size(), 64u);  // missing: made now
  ASSERT_EQ(s->Devices().size(), 1u);
  EXPECT_EQ(s->Devices()[0].name, "line one");
  EXPECT_EQ(s->Devices()[0].paired_at, base::Time{});
  // 21:00 at an offset of +01:00 is 20:00 UTC, which is kStart: offsets are converted, not
  // dropped.
  EXPECT_EQ(s->Devices()[0].last_seen, kStart);
  // The zero time is written out in full rather than left out or turned into another date.
  EXPECT_NE(Read("pairing.json").find("\"pairedAt\": \"0001-01-01T00:00:00Z\""), std::string::npos);
}

TEST_F(StoreTest, AFailedSaveNeverPassesForSuccess) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process file size limit to make every write fail";
#else
  auto s = OpenStore();
  auto kept = s->AddDevice(DeviceID(1), "kept");
  ASSERT_TRUE(kept);
  const std::string before = Read("pairing.json");
  {
    // Writes fail only while this object lives; the end of the block makes the disk usable again
    // for the saves that follow.
    NoRoomToWrite full;
    // The two changes fail differently. A pairing whose key isn't on disk must not be handed out,
    // so it is undone and reported; a touch returns nothing to its caller, so it stays in memory
    // and waits.
    auto failed = s->AddDevice(DeviceID(2), "lost");
    ASSERT_FALSE(failed);
    s->Touch(kept->id, "renamed", "");
  }
  // The pairing left nothing behind; the touch is kept for the next save.
  EXPECT_EQ(Read("pairing.json"), before);
  EXPECT_FALSE(s->Device(DeviceID(2)));
  // Memory is now ahead of the file, which still says "kept".
  EXPECT_EQ(s->Devices()[0].name, "renamed");
  EXPECT_NE(log_->All().find("store: pairing d0d0d0d0d0d0d0d0d0d0d0d0d0d0d002 failed: saving the pairing store"),
            std::string::npos)
      << log_->All();
  EXPECT_NE(log_->All().find("(kept in memory for the next save)"), std::string::npos);

  // The next save that works applies the waiting touch before its own change, so one call brings
  // both to the disk.
  auto other = s->AddDevice(DeviceID(3), "");
  ASSERT_TRUE(other);
  s.reset();
  auto reopened = OpenStore();
  ASSERT_EQ(reopened->Devices().size(), 2u);
  EXPECT_EQ(reopened->Devices()[0].name, "renamed");
  EXPECT_EQ(reopened->Devices()[1].id, other->id);

  // The first save of an opening failing fails the opening.
  fs::remove(dir_ / "pairing.json");
  // With "pairing.json" gone the opening has to write a fresh identity. A store that opened
  // without saving it would have another identity next time.
  NoRoomToWrite full;
  EXPECT_FALSE(Store::Open(dir_.string(), Clock()));
#endif
}

TEST_F(StoreTest, AChangeMadeByAnotherStoreIsNotOverwritten) {
  auto host = OpenStore();
  auto command = OpenStore();  // opened before the host pairs a phone
  auto phone = host->AddDevice(DeviceID(1), "phone");
  ASSERT_TRUE(phone);
  // The id is unknown, yet this still goes through a save, from a store that never saw the phone.
  // Writing its own copy of the list here would wipe the phone out.
  command->Touch("another", "", "");
  auto viewer = command->AddDevice(DeviceID(2), "viewer");
  ASSERT_TRUE(viewer);
  // The host learns of the viewer only from the file, so the change has to be applied to what is
  // on disk and not to what the host remembers.
  host->Touch(viewer->id, "seen by the host", "linux");
  EXPECT_TRUE(command->Forget(phone->id));  // known on disk only
  auto last = OpenStore();
  ASSERT_EQ(last->Devices().size(), 1u);
  EXPECT_EQ(last->Devices()[0].name, "seen by the host");
  // The time comes from the phone the host paired, although that phone was forgotten through the
  // other store.
  EXPECT_EQ(last->FirstPairedAt(), kStart);
}

TEST_F(StoreTest, ARemovedFileIsWrittenAnewWithTheSameIdentity) {
  auto s = OpenStore();
  s->AddDevice(DeviceID(1), "");
  fs::remove(dir_ / "pairing.json");
  // With no file to read, the change is applied to the state in memory, so the identity and the
  // device come back along with the new name.
  s->Touch(base::HexEncode(DeviceID(1)), "back", "");
  auto again = OpenStore();
  EXPECT_EQ(again->HostIDHex(), s->HostIDHex());
  EXPECT_EQ(again->RelaySecret(), s->RelaySecret());
  ASSERT_EQ(again->Devices().size(), 1u);
  EXPECT_EQ(again->Devices()[0].name, "back");
}

TEST_F(StoreTest, RunningIsReportedWhileItsWriterLives) {
  auto host = OpenStore();
  EXPECT_FALSE(host->Running());
  // nearby keeps its default of true here, and the expected text has no member for it.
  const Running full{
      .relay = true, .port = 52701, .relay_only = true, .kept_code = true, .name = "Desk <1>", .mcp_port = 52799};
  ASSERT_TRUE(host->SetRunning(full));
  EXPECT_EQ(Read("running.json"), "{\"relay\":true,\"port\":52701,\"relayOnly\":true,\"keptCode\":true,"
                                  "\"name\":\"Desk \\u003c1\\u003e\",\"mcpPort\":52799}");
  ExpectOwnerOnly(dir_ / "running.json", 0600u);
  EXPECT_EQ(host->Running(), full);
  auto reader = OpenStore();
  EXPECT_EQ(reader->Running(), full);

  ASSERT_TRUE(host->SetRunning(RunningOn(1, false)));
  // Members at their default are left out, but "relay" and "port" are written even when relay is
  // false.
  EXPECT_EQ(Read("running.json"), "{\"relay\":false,\"port\":1}");
  EXPECT_EQ(reader->Running(), RunningOn(1, false));

  // Destroying the store lets go of the running lock without the clean stop, as the end of a
  // process would: the file stays behind and only the lock tells that it is stale.
  host.reset();  // the writer is gone: its file no longer counts
  EXPECT_TRUE(fs::exists(dir_ / "running.json"));
  EXPECT_FALSE(reader->Running());

  // A live holder is needed for the loop below. With the folder unheld Running() would answer
  // nothing for any text, and the cases would prove nothing.
  auto next = OpenStore();
  ASSERT_TRUE(next->SetRunning(full));
  // One bad member voids the whole record. A port has to be a whole number of at most 65535, and
  // null is not the same as leaving the member out.
  for (const char* text : {"", "{", "[1]", "{\"port\":\"x\"}", "{\"port\":1e300}", "{\"port\":70000}",
                           "{\"relay\":\"yes\"}", "{\"name\":[]}", "{\"notNearby\":1}", "{\"mcpPort\":\"52710\"}",
                           "{\"mcpPort\":-1}", "{\"mcpPort\":65536}", "{\"mcpPort\":1.5}",
                           "{\"port\":1,\"mcpPort\":null}", "{\"port\":1,\"relay\":null}"}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "running.json", text));
    EXPECT_FALSE(reader->Running()) << text;
  }
}

// The running lock makes one host of a folder, whatever its record says and
// whatever is removed in the folder: a second store is refused the claim and
// writes no record of its own, and the folder counts as held with its files
// gone (on Windows the lock's own file can't be removed while it is held).
TEST_F(StoreTest, OneHostHoldsTheFolderWhateverIsRemovedInIt) {
  auto host = OpenStore();
  auto second = OpenStore();
  // Opening a store doesn't claim the folder; only ClaimRunning or SetRunning does.
  EXPECT_FALSE(Store::HeldIn(dir_));
  ASSERT_TRUE(host->SetRunning(RunningOn(1, false)));
  for (const auto& e : fs::directory_iterator(dir_)) {
    // The error code keeps a refused removal from throwing, which is what happens to the held
    // "running.lock" on Windows.
    std::error_code ec;
    fs::remove_all(e.path(), ec);
  }
  EXPECT_FALSE(fs::exists(dir_ / "running.json"));
  EXPECT_TRUE(Store::HeldIn(dir_));
  EXPECT_TRUE(Store::HostServes(dir_));
  // Two stores in one process can stand for two processes because each opens the lock for itself,
  // and the lock belongs to that open handle, not to the process.
  const base::Status claimed = second->ClaimRunning();
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(claimed.error().Is(ErrHeldElsewhere()));
  const base::Status announced = second->SetRunning(RunningOn(2, false));
  ASSERT_FALSE(announced);
  EXPECT_TRUE(announced.error().Is(ErrHeldElsewhere()));
  // The refused store claims before it writes, so it leaves no record that would pass for the
  // holder's.
  EXPECT_FALSE(fs::exists(dir_ / "running.json"));
  // Stopping a store that holds nothing must not free the folder for others.
  second->StopRunning();
  EXPECT_TRUE(Store::HeldIn(dir_));
  host->StopRunning();
  EXPECT_FALSE(Store::HeldIn(dir_));
  // The store refused before can claim now: a refusal leaves nothing behind in it that blocks a
  // later try.
  EXPECT_TRUE(second->ClaimRunning());
}

// A clean stop leaves nothing that only a running host means; a process that
// never announced itself removes nothing of the host's.
TEST_F(StoreTest, ACleanStopTakesTheRunningStateAway) {
  auto host = OpenStore();
  auto command = OpenStore();
  ASSERT_TRUE(host->SetRunning(RunningOn(1, false)));
  host->Offer();
  ASSERT_TRUE(fs::exists(dir_ / "pairing-code"));
  // The command holds no lock, so its stop leaves both the announcement and the code in place.
  command->StopRunning();
  EXPECT_TRUE(Store::RunningIn(dir_));
  EXPECT_TRUE(Store::HostServes(dir_));
  host->StopRunning();
  EXPECT_FALSE(fs::exists(dir_ / "running.json"));
  EXPECT_FALSE(fs::exists(dir_ / "pairing-code"));
  EXPECT_FALSE(Store::RunningIn(dir_));
  EXPECT_FALSE(Store::HostServes(dir_));
  // Announcing again after a stop marks the folder again.
  ASSERT_TRUE(host->SetRunning(RunningOn(2, false)));
  EXPECT_TRUE(Store::RunningIn(dir_));
}

// Every member of the store planted as each JSON type (also inside the lists
// and maps those members hold): the store opens on what it can read, or the
// opening fails saying the store isn't valid and the file, the phones' keys in
// it, is left byte for byte as it was. Never a crash or a throw.
TEST_F(StoreTest, MembersOfEveryTypeOpenTheStoreOrLeaveItAsItIs) {
  // The list mixes the members of the top object with those of a device, so each name is also
  // planted where it doesn't belong.
  const std::vector<std::string> keys = {"hostId", "relaySecret", "devices", "firstPaired", "id",
                                         "key",    "name",        "pairedAt", "lastSeen",   "kind"};
  fs::create_directories(dir_);
  int opened = 0, refused = 0;
  for (const auto& p : base::testing::EveryPlanting()) {
    SCOPED_TRACE(p.what);
    const std::string text = base::testing::Planted(keys, p.shape, p.value);
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "pairing.json", text));
    auto s = Store::Open(dir_.string(), Clock());
    if (s) {
      ++opened;
      // This holds also when the planted text gave no usable id, since a missing one is made at
      // the opening.
      EXPECT_EQ((*s)->HostIDHex().size(), 32u);
      for (const auto& d : (*s)->Devices()) EXPECT_EQ(d.id.size(), 32u);
      (*s)->Offer();
      // What the first opening left on disk has to be a store that opens again; otherwise a
      // tolerated oddity would lock the user out the next time.
      EXPECT_TRUE(Store::Open(dir_.string(), Clock())) << Read("pairing.json");
    } else {
      ++refused;
      EXPECT_NE(s.error().message().find("isn't a valid pairing store (it is left as it is)"), std::string::npos)
          << s.error().message();
      // Compared with the planted text itself, so even a harmless reformatting of a refused file
      // would fail here.
      EXPECT_EQ(Read("pairing.json"), text);
    }
    // Each planting starts without the file the one before left.
    fs::remove(dir_ / "pairing.json");
  }
  // Both ways are taken.
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace quillmere::store
