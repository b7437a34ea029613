/*
 * Chooses the paired phone a tool call is about, from the host's devices, live links and stored
 * decks. PhoneList supplies the candidates, most recently seen first, and that order settles ties
 * in the functions built on it. A name that was given is resolved by FindPhone or fails; another
 * phone is never put in its place. Failures carry a sentence that says what to do next.
 */
#include "features/mcp/phones.h"

#include <algorithm>

#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace quillmere::mcp {

namespace {

const char kNoPhone[] =
    "no phone is paired with this computer yet: pair one first (quillmere-host pair, then scan the code in "
    "Quillmere on the phone)";

}  // namespace

// An id shorter than 8 characters is shown whole, as substr stops at its end.
std::string ShownName(const store::Device& device) {
  return device.name.empty() ? "the phone " + device.id.substr(0, 8) : device.name;
}

std::vector<store::Device> PhoneList(ToolHost& host) {
  std::vector<store::Device> phones;
  for (auto& d : host.Devices()) {
    if (d.kind.empty()) phones.push_back(std::move(d));
  }
  std::stable_sort(phones.begin(), phones.end(),
                   [](const store::Device& a, const store::Device& b) { return a.last_seen > b.last_seen; });
  return phones;
}

base::Result<store::Device> FindPhone(ToolHost& host, const std::string& given) {
  const std::string name(base::TrimSpace(given));
  const auto phones = PhoneList(host);
  if (phones.empty()) return base::Fail(kNoPhone);
  const std::string lower = base::ToLower(name);
  for (const auto& p : phones) {
    // Ids are compared with the lowered input, so "3FA85C21" finds an id that starts with
    // 3fa85c21. A prefix needs 8 characters, the length shown in messages, so a short word can't
    // hit an id by chance. With equal names, the phone seen last wins.
    if (base::ToLower(p.name) == lower || p.id == lower || (base::RuneCount(lower) >= 8 && p.id.starts_with(lower))) {
      return p;
    }
  }
  std::string paired;
  for (const auto& p : phones) {
    paired += (paired.empty() ? "" : ", ") + base::Sprintf("%s (%s)", ShownName(p), p.id.substr(0, 8));
  }
  return base::Failf("no paired phone is called “%s”. Paired: %s", name, paired);
}

base::Result<store::Device> SendPhone(ToolHost& host, const std::string& name) {
  if (!name.empty()) return FindPhone(host, name);
  const auto phones = PhoneList(host);
  if (phones.empty()) return base::Fail(kNoPhone);
  // The order of the links decides, not that of the phones; links of devices that aren't in the
  // phone list are passed over.
  for (const auto& link : host.LiveLinks()) {
    for (const auto& p : phones) {
      if (p.id == link.device) return p;
    }
  }
  return phones.front();
}

base::Error NoDeckYet(const store::Device& phone) {
  const std::string n = ShownName(phone);
  return base::Error(base::Sprintf(
      "Quillmere doesn't have %s's Control Deck yet: open Quillmere on %s once while this computer is reachable "
      "(it sends its Control Deck whenever it links), then try again. An older Quillmere on the phone needs "
      "updating first",
      n, n));
}

base::Result<store::Device> DeckPhone(ToolHost& host, const std::string& name) {
  if (!name.empty()) {
    auto phone = FindPhone(host, name);
    if (!phone) return phone;
    // A named phone without a deck is an error, even when another phone has one.
    if (!host.Decks().Has(phone->id)) return base::Fail(NoDeckYet(*phone));
    return phone;
  }
  const auto phones = PhoneList(host);
  if (phones.empty()) return base::Fail(kNoPhone);
  // Null for a deck whose device is no longer among the phones. The pointer leads into phones,
  // which must stay unchanged while it is used.
  const auto phone_of = [&](const std::string& id) -> const store::Device* {
    for (const auto& p : phones) {
      if (p.id == id) return &p;
    }
    return nullptr;
  };
  const auto devices = host.Decks().Devices();
  const auto links = host.LiveLinks();
  for (const auto& id : devices) {
    const store::Device* p = phone_of(id);
    if (p == nullptr) continue;
    for (const auto& l : links) {
      if (l.device == id && l.deck_said) return *p;
    }
  }
  // No live phone has sent its layout: a stored deck will do, so its phone needn't be connected.
  for (const auto& id : devices) {
    if (const store::Device* p = phone_of(id)) return *p;
  }
  return base::Fail(NoDeckYet(phones.front()));
}

}  // namespace quillmere::mcp
