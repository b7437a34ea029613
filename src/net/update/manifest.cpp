#include "net/update/manifest.h"

#include <openssl/evp.h>

#include <memory>

#include "core/base/bytes.h"
#include "core/base/json.h"

namespace quillmere::update {

namespace {

base::Result<std::string> Text(const base::Json& j, std::string_view key) {
  if (!j.contains(key)) return std::string();
  const auto& v = j.at(key);
  if (!v.is_string()) return base::Failf("the value of %q is not a text", key);
  return v.get<std::string>();
}

base::Result<int64_t> Integer(const base::Json& j, std::string_view key) {
  if (!j.contains(key)) return int64_t{0};
  const auto& v = j.at(key);
  if (!v.is_number_integer()) return base::Failf("the value of %q is not a whole number", key);
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) {
    return base::Failf("the value of %q is too large", key);
  }
  return v.get<int64_t>();
}

base::Result<File> ReadFileEntry(const base::Json& j) {
  if (!j.is_object()) return base::Fail("a file is not an object");
  File f;
  auto sha = Text(j, "sha256");
  if (!sha) return base::Fail(sha.error());
  auto size = Integer(j, "size");
  if (!size) return base::Fail(size.error());
  auto url = Text(j, "url");
  if (!url) return base::Fail(url.error());
  f.sha256 = *sha;
  f.size = *size;
  f.url = *url;
  return f;
}

}  // namespace

std::string Manifest::Signed(std::string_view os) const {
  base::Json files_json = base::Json::object();
  for (const auto& [name, f] : files) {  // a std::map: names in byte order
    base::Json one = base::Json::object();
    one["sha256"] = f.sha256;
    one["size"] = f.size;
    one["url"] = f.url;
    files_json[name] = std::move(one);
  }
  base::Json j = base::Json::object();
  j["build"] = build;
  j["files"] = std::move(files_json);
  j["version"] = version;
  return "quillmere-" + std::string(os) + "-update-v1." + base::WriteJson(j, base::kJsonStandard);
}

bool Verify(const Key& key, std::span<const uint8_t> sig, std::string_view text) {
  if (sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) == 1;
}

base::Result<Manifest> ParseFor(std::string_view os, std::string_view data, const Key& key) {
  auto wrap = [](const base::Error& e) { return base::Fail(base::Error::Wrap("latest.json", e)); };
  auto j = base::ParseJson(data);
  if (!j) return wrap(j.error());
  if (!j->is_object()) return wrap(base::Error("the manifest is not a JSON object"));
  Manifest m;
  auto build = Integer(*j, "build");
  if (!build) return wrap(build.error());
  m.build = *build;
  auto version = Text(*j, "version");
  if (!version) return wrap(version.error());
  m.version = *version;
  auto sig = Text(*j, "sig");
  if (!sig) return wrap(sig.error());
  m.sig = *sig;
  if (j->contains("files") && !j->at("files").is_null()) {
    const auto& files = j->at("files");
    if (!files.is_object()) return wrap(base::Error("the value of \"files\" is not an object"));
    for (const auto& [name, entry] : files.items()) {
      auto f = ReadFileEntry(entry);
      if (!f) return wrap(f.error());
      m.files[name] = std::move(*f);
    }
  }
  auto raw = base::Base64Decode(m.sig, base::Base64::kStd);
  if (!raw || raw->size() != 64 || !Verify(key, *raw, m.Signed(os))) {
    return base::Fail("latest.json isn't signed by Quillmere");
  }
  return m;
}

}  // namespace quillmere::update
