/*
 * Turns a PairingFile into JSON text and back. Reading stops at the first value of the wrong shape
 * and returns only an error, so a caller never gets half a file. Times pass through FileTime and
 * ParseFileTime, which map the zero base::Time to the year 1 text and back.
 */
#include "net/store/pairing_file.h"

#include "core/base/json.h"

namespace quillmere::store::internal {

namespace {

// The zero time of the files' first writers: the year 1, which a nanosecond
// count from 1970 cannot hold.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A missing key and a null both read as empty; a number, list or object is an error that names the
// key.
base::Result<std::string> Text(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Failf("%q isn't a text", key);
  return it->get<std::string>();
}

base::Result<base::Time> TimeAt(const base::Json& obj, const char* key) {
  auto text = Text(obj, key);
  if (!text) return base::Fail(text.error());
  // An absent time becomes the zero time, the same value that the year 1 text gives.
  if (text->empty()) return base::Time{};
  auto t = ParseFileTime(*text);
  if (!t) return base::Fail(base::Error::Wrap(key, t.error()));
  return t;
}

bool IsHex(std::string_view s, size_t digits) {
  if (s.size() != digits) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::string FileTime(base::Time t) {
  if (t == base::Time{}) return std::string(kZeroTime);
  return base::FormatRFC3339(t);
}

base::Result<base::Time> ParseFileTime(std::string_view text) {
  // Must come before the range check, which would refuse the year 1.
  if (text == kZeroTime) return base::Time{};
  // Years outside what a 64-bit nanosecond count reaches (1678 to 2262) are refused
  // before the arithmetic could overflow.
  int year = 0;
  // Builds the year digit by digit: "2024" gives 2, 20, 202, 2024. A text shorter than four
  // characters ends below 1000, so the range check refuses it.
  for (size_t i = 0; i < 4 && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return base::Fail("parsing time " + base::Quote(text) + " as RFC 3339");
    year = year * 10 + (text[i] - '0');
  }
  // The limits lie well inside the 64-bit reach, so a zone offset can't carry an accepted time
  // past it.
  if (year < 1700 || year > 2200) return base::Fail("time " + base::Quote(text) + " is out of range");
  return base::ParseRFC3339(text);
}

std::string PairingText(const PairingFile& f) {
  base::Json j = base::Json::object();
  j["hostId"] = f.host_id;
  j["relaySecret"] = f.relay_secret;
  // The flag matters only while the list is empty: it keeps null and [] apart, so a file that was
  // read is written back in the same form.
  if (f.devices_null && f.devices.empty()) {
    j["devices"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    for (const Device& d : f.devices) {
      base::Json e = base::Json::object();
      e["id"] = d.id;
      e["key"] = d.key;
      e["name"] = d.name;
      e["pairedAt"] = FileTime(d.paired_at);
      e["lastSeen"] = FileTime(d.last_seen);
      // Left out for a phone; ParsePairing reads the missing key as empty again.
      if (!d.kind.empty()) e["kind"] = d.kind;
      list.push_back(std::move(e));
    }
    j["devices"] = std::move(list);
  }
  // Unlike a device's times, which are written as the year 1 text when zero, this key is left out.
  if (f.first_paired != base::Time{}) j["firstPaired"] = FileTime(f.first_paired);
  return base::WriteJson(j, base::kJsonFile);
}

base::Result<PairingFile> ParsePairing(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Fail("not a JSON object");
  PairingFile f;
  auto host = Text(j, "hostId");
  if (!host) return base::Fail(host.error());
  auto secret = Text(j, "relaySecret");
  if (!secret) return base::Fail(secret.error());
  f.host_id = std::move(*host);
  f.relay_secret = std::move(*secret);
  // IsHex refuses an empty text because of its length, so a missing or empty value is let through
  // here first.
  if (!f.host_id.empty() && !IsHex(f.host_id, 32)) return base::Fail("\"hostId\" isn't 32 hex digits");
  if (!f.relay_secret.empty() && !IsHex(f.relay_secret, 64)) {
    return base::Fail("\"relaySecret\" isn't 64 hex digits");
  }
  auto first = TimeAt(j, "firstPaired");
  if (!first) return base::Fail(first.error());
  f.first_paired = *first;
  if (auto it = j.find("devices"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("\"devices\" isn't a list");
    // Cleared for an empty list too; a null or missing key leaves the default of true.
    f.devices_null = false;
    for (const base::Json& e : *it) {
      // One bad device fails the whole file instead of being skipped, so a later write can't drop
      // it unnoticed.
      if (!e.is_object()) return base::Fail("a device isn't a JSON object");
      Device d;
      // Pairs each text key with the field it fills. A new text field needs an entry here and a
      // line in PairingText, else it is lost on the next write.
      const std::pair<const char*, std::string*> fields[] = {
          {"id", &d.id}, {"key", &d.key}, {"name", &d.name}, {"kind", &d.kind}};
      for (auto [key, field] : fields) {
        auto v = Text(e, key);
        if (!v) return base::Fail(base::Error::Wrap("device", v.error()));
        *field = std::move(*v);
      }
      auto paired = TimeAt(e, "pairedAt");
      if (!paired) return base::Fail(base::Error::Wrap("device", paired.error()));
      auto seen = TimeAt(e, "lastSeen");
      if (!seen) return base::Fail(base::Error::Wrap("device", seen.error()));
      d.paired_at = *paired;
      d.last_seen = *seen;
      f.devices.push_back(std::move(d));
    }
  }
  return f;
}

}  // namespace quillmere::store::internal
