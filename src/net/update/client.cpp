/*
 * Finds out whether a newer build exists and downloads its file, over HTTP or from file URLs.
 * Check goes through Latest and Get to the manifest; Download takes a manifest, resolves the
 * file's URL against the base and streams the body into a new file while hashing it. Both reach
 * the bytes through a Fetcher, either the one in http or a SystemFetcher made for the call. Byte
 * limits cut a body short instead of failing, so a caller that cares about length has to ask for
 * more than it expects.
 */
#include "net/update/client.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/format.h"
#include "core/base/path_text.h"
#include "core/base/unicode.h"
#include "core/crypto/hash.h"
#include "net/update/files.h"

namespace quillmere::update {

namespace {

// The colon must come before any character a scheme can't hold: "a/b:c" has no scheme, while
// "C:/x" counts as having one.
bool HasScheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// Each ".." drops the segment before it, and at the root it drops nothing: "/a/b/../c" gives
// "/a/c", and "/../c" gives "/c".
std::string RemoveDotSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  const bool absolute = path.starts_with('/');
  if (absolute) i = 1;
  bool trailing = false;
  // The bound includes path.size() so that a path ending in a slash yields one last empty segment,
  // which puts that slash back when joining.
  while (i <= path.size()) {
    const size_t slash = path.find('/', i);
    const std::string seg = path.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
    trailing = seg == "." || seg == "..";
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  std::string joined = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined += '/';
    joined += out[k];
  }
  // A path ending in a dot segment names a folder and keeps a slash at its end: "/a/b/.." gives
  // "/a/".
  if (trailing && !joined.ends_with('/')) joined += '/';
  return joined;
}

// A file URL's path as a local path: "file:///C:/x" is C:/x, "file:///tmp/x" is /tmp/x.
base::Result<fs::path> FilePath(const std::string& url) {
  // The caller has already matched the seven characters of the prefix, in whatever letter case.
  std::string rest = url.substr(std::string("file://").size());
  const size_t slash = rest.find('/');
  // The host may be empty or "localhost"; another name is refused rather than read as a local
  // path.
  if (slash != 0 && rest.substr(0, slash) != "localhost") return base::Failf("%s: not a file of this computer", url);
  rest = rest.substr(slash == std::string::npos ? rest.size() : slash);
  // The query and fragment go before the escapes are decoded, so a "%23" in a file name becomes
  // "#" without cutting the name off.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // An escape needs two more characters; a "%" nearer the end stays as it is. Two characters
    // that aren't hex fail the whole URL.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      auto hex = base::HexDecode(rest.substr(i + 1, 2));
      if (!hex) return base::Failf("%s: a bad escape", url);
      path += static_cast<char>((*hex)[0]);
      i += 2;
    } else {
      path += rest[i];
    }
  }
  // Turns "/C:/x" into "C:/x".
  if (path.size() >= 3 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) && path[2] == ':') {
    path.erase(0, 1);
  }
  return base::PathFromText(path);
}

// Reads a local file piece by piece, at most `most` bytes, so a file of
// any size costs one piece of memory.
base::Status ReadPieces(const fs::path& path, uint64_t most, const Fetcher::Sink& sink) {
  auto file = base::ReadOnlyFile::Open(path);
  if (!file) return base::Fail(file.error());
  std::vector<char> piece(64 * 1024);
  uint64_t done = 0;
  while (done < most) {
    // The last read is shortened to fit: with a limit of 100000, at most 65536 and then 34464
    // bytes are asked for.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), most - done));
    auto n = file->ReadAt(static_cast<int64_t>(done), piece.data(), want);
    if (!n) return base::Fail(base::Error::Wrap(base::PathText(path), n.error()));
    if (*n == 0) break;
    done += *n;
    // The view points into piece, which the next read overwrites, so a sink has to copy what it
    // wants to keep. Its error ends the reading.
    if (base::Status s = sink(std::string_view(piece.data(), *n)); !s) return s;
  }
  return {};
}

class SystemFetcher : public Fetcher {
 public:
  explicit SystemFetcher(web::Options options) : options_(std::move(options)) {}

  // A longer body is cut at `most`, read no further.
  base::Result<Fetched> Get(const base::Context& ctx, const std::string& url, const web::Headers& headers,
                            uint64_t most) override {
    if (base::ToLower(url.substr(0, 7)) == "file://") return FromFile(url, most);
    std::string body;
    // Stream returns an empty body for HTTP, so the pieces are gathered here and put into the
    // result afterwards.
    auto r = Stream(ctx, url, headers, most, [&](std::string_view piece) -> base::Status {
      body.append(piece);
      return {};
    });
    if (!r) return base::Fail(r.error());
    r->body = std::move(body);
    return r;
  }

  base::Result<Fetched> Stream(const base::Context& ctx, const std::string& url, const web::Headers& headers,
                               uint64_t most, const Sink& sink) override {
    if (base::ToLower(url.substr(0, 7)) == "file://") return FromFile(url, most, &sink);
    web::Client client(options_);
    uint64_t done = 0;
    // The body of an answer other than 200 reaches the sink too; the caller
    // fails on the status.
    auto r = client.Do(ctx, "GET", url, headers, {}, [&](std::string_view piece) -> base::Status {
      // done never passes most, so the subtraction can't wrap around.
      const uint64_t take = std::min<uint64_t>(piece.size(), most - done);
      done += take;
      if (base::Status s = sink(piece.substr(0, static_cast<size_t>(take))); !s) return s;
      // An error is how the callback stops the transfer once the limit is reached. Stream turns
      // this one back into a result below, so it must stay distinct from real failures.
      if (done >= most) return base::Fail(ErrEnough());
      return {};
    });
    if (!r && !r.error().Is(ErrEnough())) return base::Fail(r.error());
    if (!r) {
      // The status is taken from the answer attached to the error, so an overlong error page still
      // shows its own status.
      const auto* answer = r.error().As<web::AnswerDetail>();
      return answer ? Fetched{answer->response.status, answer->response.reason, {}} : Fetched{200, "OK", {}};
    }
    return Fetched{r->status, r->reason, {}};
  }

 private:
  static const base::Error& ErrEnough() {
    // Allocated once and never destroyed, so the reference stays valid even while the program
    // exits.
    static const base::Error& e = *new base::Error(base::Error::Sentinel("the body is as long as it may be"));
    return e;
  }

  // Without a sink, the content comes back in the result's body.
  static base::Result<Fetched> FromFile(const std::string& url, uint64_t most, const Sink* sink = nullptr) {
    auto path = FilePath(url);
    if (!path) return base::Fail(path.error());
    auto got = FetchFile(*path, most, sink);
    if (!got) return base::Fail(base::Error::Wrap(url, got.error()));
    return got;
  }

  web::Options options_;
};

}  // namespace

base::Result<Fetched> FetchFile(const fs::path& path, uint64_t most, const Fetcher::Sink* sink) {
  // A file has no HTTP status: what is missing is said in the file system's words.
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    const fs::path folder = path.parent_path();
    // A missing folder is reported before the missing file. A bare file name has no parent, so
    // this test is skipped for it.
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
      return base::Failf("the folder %s isn't there", base::PathText(folder));
    }
    return base::Failf("the file %s isn't there", base::PathText(path));
  }
  Fetched out{200, "OK", {}};
  const Fetcher::Sink keep = [&](std::string_view piece) -> base::Status {
    out.body.append(piece);
    return {};
  };
  // With a sink given, out.body stays empty.
  if (base::Status s = ReadPieces(path, most, sink ? *sink : keep); !s) return base::Fail(s.error());
  return out;
}

// The fallback for a fetcher that only has Get: the whole body sits in memory and reaches the sink
// in one call, even when empty. Unlike in SystemFetcher, the body of an answer other than 200 is
// not passed on.
base::Result<Fetched> Fetcher::Stream(const base::Context& ctx, const std::string& url, const web::Headers& headers,
                                      uint64_t most, const Sink& sink) {
  auto r = Get(ctx, url, headers, most);
  if (!r) return base::Fail(r.error());
  if (r->status == 200) {
    // Cuts the body here as well, so the sink's limit holds even if Get returned more.
    if (r->body.size() > most) r->body.resize(static_cast<size_t>(most));
    if (base::Status s = sink(r->body); !s) return base::Fail(s.error());
  }
  r->body.clear();
  return r;
}

std::shared_ptr<Fetcher> DefaultFetcher(web::Options options) {
  return std::make_shared<SystemFetcher>(std::move(options));
}

std::string FileUrl(const fs::path& path) {
  std::string p = base::PathText(path);
  if (!p.starts_with('/')) p = "/" + p;
  std::string out = "file://";
  for (unsigned char c : p) {
    // Everything else is escaped byte by byte, a space as "%20". "#", "?" and "%" must be among
    // those, as FilePath would cut at the first two and decode the third.
    if (std::isalnum(c) || std::string_view("/:-._~").find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += base::Sprintf("%%%02X", int(c));
    }
  }
  return out;
}

std::string ResolveUrl(const std::string& base, const std::string& reference) {
  if (HasScheme(reference)) return reference;
  const size_t colon = base.find(':');
  const std::string scheme = colon == std::string::npos ? "" : base.substr(0, colon);
  if (reference.starts_with("//")) return scheme + ":" + reference;
  // The base's scheme and authority, and its path.
  size_t path_at = colon == std::string::npos ? 0 : colon + 1;
  if (base.compare(path_at, 2, "//") == 0) {
    path_at = base.find('/', path_at + 2);
    // A base with a host and no path: all of it is authority and base_path is empty.
    if (path_at == std::string::npos) path_at = base.size();
  }
  const std::string authority = base.substr(0, path_at);
  std::string base_path = base.substr(path_at);
  base_path = base_path.substr(0, base_path.find_first_of("?#"));
  const size_t cut = reference.find_first_of("?#");
  const std::string ref_path = reference.substr(0, cut);
  const std::string ref_tail = cut == std::string::npos ? "" : reference.substr(cut);
  // A reference of only a query or fragment keeps the base's path, last segment included.
  if (ref_path.empty()) return authority + base_path + ref_tail;
  if (ref_path.starts_with('/')) return authority + RemoveDotSegments(ref_path) + ref_tail;
  const size_t last = base_path.rfind('/');
  const std::string merged = (last == std::string::npos ? "/" : base_path.substr(0, last + 1)) + ref_path;
  return authority + RemoveDotSegments(merged) + ref_tail;
}

base::Result<std::string> Client::Get(const base::Context& ctx, const std::string& url, uint64_t most) const {
  const std::shared_ptr<Fetcher> fetcher = http ? http : DefaultFetcher();
  web::Headers headers;
  if (!user_agent.empty()) headers.emplace_back("User-Agent", user_agent);
  auto r = fetcher->Get(ctx, url, headers, most);
  if (!r) return base::Fail(r.error());
  // File URLs come back with status 200, so they pass this test as well.
  if (r->status != 200) return base::Failf("%s: %d %s", url, r->status, r->reason);
  return std::move(r->body);
}

base::Result<Manifest> Client::Latest(const base::Context& ctx, const Key& key) const {
  // The time limit is laid over the caller's context and covers the fetch only; parsing comes
  // after it.
  const base::Context within = ctx.WithTimeout(kManifestWithin);
  auto body = Get(within, base + "/latest.json", kManifestMost);
  if (!body) return base::Fail(body.error());
  return ParseFor("windows", *body, key);
}

base::Result<Checked> Client::Check(const base::Context& ctx, const Key& key, int64_t running_build) const {
  auto m = Latest(ctx, key);
  if (!m) return base::Fail(m.error());
  Checked out{std::move(*m), std::nullopt};
  // An empty file in the result means there is nothing newer. Equal builds count as up to date,
  // and a manifest without an amd64 file is then no error.
  if (running_build >= out.manifest.build) return out;
  auto it = out.manifest.files.find("amd64");
  if (it == out.manifest.files.end()) return base::Failf("build %d has no file for %s", out.manifest.build, "amd64");
  out.file = it->second;
  return out;
}

base::Result<fs::path> Client::Download(const base::Context& ctx, const Manifest& manifest, const std::string& name,
                                        const fs::path& destination) const {
  auto it = manifest.files.find(name);
  if (it == manifest.files.end()) return base::Failf("build %d has no %s", manifest.build, name);
  const File& file = it->second;
  // Must come before the cast below: -1 would turn into the largest uint64_t, and adding 1 would
  // make the limit 0.
  if (file.size < 0) return base::Failf("the download is 0 bytes, not %d", file.size);
  const base::Context within = ctx.WithTimeout(kDownloadWithin);
  const fs::path folder = destination.parent_path();
  // Written to the new file as it comes and hashed on the way, so a build
  // of any size costs one piece of memory; the file goes unless it passes.
  fs::path tmp;
  std::optional<NewFile> made;
  base::Error last("no new file could be made");
  for (int tries = 0; tries < 5 && !made; ++tries) {
    // The new file lies in the destination's own folder, under a name with 12 random hex digits. A
    // failed try draws another name, and after five the last error is returned.
    tmp = folder / base::PathFromText("." + base::PathText(destination.filename()) + ".new-" +
                                       base::HexEncode(base::SecureRandomBytes(6)));
    auto m = NewFile::Make(tmp);
    if (m) {
      made.emplace(std::move(*m));
    } else {
      last = m.error();
    }
  }
  if (!made) return base::Fail(last);
  crypto::Sha256Stream hash;
  uint64_t count = 0;
  // One byte more than expected makes an overlong body visible: for a size of 1000, a body of 5000
  // is counted as 1001 and refused. Cut at 1000, it would pass the size check.
  const uint64_t most = static_cast<uint64_t>(file.size) + 1;
  // The added slash makes the base count as a folder; otherwise ResolveUrl would drop its last
  // segment.
  const std::string url = ResolveUrl(base + "/", file.url);
  const std::shared_ptr<Fetcher> fetcher = http ? http : DefaultFetcher();
  web::Headers headers;
  if (!user_agent.empty()) headers.emplace_back("User-Agent", user_agent);
  auto r = fetcher->Stream(within, url, headers, most, [&](std::string_view piece) -> base::Status {
    // Cuts again because http may be a fetcher that hands over more than it was asked for. The
    // hash and the file then get the same bytes.
    const uint64_t take = std::min<uint64_t>(piece.size(), most - count);
    piece = piece.substr(0, static_cast<size_t>(take));
    count += take;
    hash.Update(base::AsBytes(piece));
    return made->Write(piece);
  });
  if (!r) return base::Fail(r.error());
  // Comes before the size check, since an error page may have been written to the file too; its
  // status says more than a wrong length.
  if (r->status != 200) return base::Failf("%s: %d %s", url, r->status, r->reason);
  if (count != static_cast<uint64_t>(file.size)) {
    return base::Failf("the download is %d bytes, not %d", count, file.size);
  }
  // A comparison of text, so the manifest's digest has to use the same letter case as HexEncode.
  if (base::HexEncode(hash.Final()) != file.sha256) return base::Fail("the download's SHA-256 doesn't match");
  if (base::Status s = made->Finish(); !s) return base::Fail(s.error());
  std::error_code ec;
  fs::permissions(tmp, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return base::Fail(base::Error::FromSystem(ec, "chmod", base::PathText(tmp)));
  }
  // The destination itself has not been touched; the caller gets the path of the new file and
  // decides what to do with it.
  return tmp;
}

}  // namespace quillmere::update
