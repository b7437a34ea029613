/*
 * Decides which program gets installed: the running installer itself, or a release build
 * downloaded next to the target. NewSource turns a web address or a local folder into one kind of
 * update client, so the code after it doesn't care where the release lives. Get then reads the
 * signed manifest, compares build and processor, and calls Fetch, which downloads and tries the
 * program. A failure in Get leaves the installer as the choice and adds a note. Sum and
 * SameProgram stand apart and compare files by content.
 */
#include "platform/windows/wininstall/release.h"

#include <system_error>

#include "core/base/bytes.h"
#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/base/unicode.h"
#include "core/base/format.h"
#include "core/crypto/hash.h"
#include "platform/windows/wininstall/plan.h"
#include "platform/windows/wininstall/winpath.h"

namespace quillmere::wininstall {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderBase = "file://release";

// A release folder as a server: "file://release/<path>" is <folder>/<path>,
// with no way out of the folder; http and https go to the network. Files are
// read as the update client reads a file URL: no further than asked, and a
// download piece by piece into its new file.
class FolderFetcher : public update::Fetcher {
 public:
  FolderFetcher(fs::path folder, std::shared_ptr<update::Fetcher> network)
      : folder_(std::move(folder)), network_(std::move(network)) {}

  base::Result<update::Fetched> Get(const base::Context& ctx, const std::string& url, const web::Headers& headers,
                                    uint64_t most) override {
    if (Networked(url)) return network_->Get(ctx, url, headers, most);
    return FromFolder(url, most, nullptr);
  }

  base::Result<update::Fetched> Stream(const base::Context& ctx, const std::string& url, const web::Headers& headers,
                                       uint64_t most, const Sink& sink) override {
    if (Networked(url)) return network_->Stream(ctx, url, headers, most, sink);
    return FromFolder(url, most, &sink);
  }

 private:
  static bool Networked(const std::string& url) {
    const std::string lower = base::ToLower(url.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
  }

  // Maps the URL to a path one element at a time, unescaping each element after the split, so an
  // escaped slash can't create a new path level. A null sink is a plain Get; otherwise the sink is
  // handed on to FetchFile.
  base::Result<update::Fetched> FromFolder(const std::string& url, uint64_t most, const Sink* sink) const {
    const std::string prefix = std::string(kFolderBase) + "/";
    if (!url.starts_with(prefix)) return base::Failf("%s: not in the release folder", url);
    std::string rest = url.substr(prefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    fs::path path = folder_;
    // The bound is <= so that the piece after the last slash is handled even when empty; i = j + 1
    // then ends the loop. For "a/b" the pieces are [0,1) and [2,3), and i becomes 4.
    for (size_t i = 0; i <= rest.size();) {
      size_t j = rest.find('/', i);
      if (j == std::string::npos) j = rest.size();
      std::string element;
      for (size_t k = i; k < j; ++k) {
        // Both digits must lie inside this element: in "%41" k + 2 is 2 and j is 3, so it decodes
        // to "A", while in "%4" the percent sign is kept as it stands.
        if (rest[k] == '%' && k + 2 < j) {
          auto hex = base::HexDecode(rest.substr(k + 1, 2));
          if (!hex) return base::Failf("%s: a bad escape", url);
          element += static_cast<char>((*hex)[0]);
          k += 2;
        } else {
          element += rest[k];
        }
      }
      // Only plain names: nothing that climbs out or names a volume or another folder.
      if (element == "..") return update::Fetched{404, "Not Found", {}};
      if (element.find_first_of("/\\:") != std::string::npos) return update::Fetched{404, "Not Found", {}};
      if (!element.empty() && element != ".") path /= winpath::OnDisk(element);
      i = j + 1;
    }
    // Something that is there but no file (a folder, a pipe) is never opened.
    std::error_code ec;
    // A path that doesn't exist goes on to FetchFile, whose error says what isn't there; only
    // something present that isn't a regular file becomes a 404 here.
    const fs::file_status st = fs::status(path, ec);
    if (fs::exists(st) && !fs::is_regular_file(st)) return update::Fetched{404, "Not Found", {}};
    auto got = update::FetchFile(path, most, sink);
    if (!got) return base::Fail(base::Error::Wrap(url, got.error()));
    return got;
  }

  fs::path folder_;
  std::shared_ptr<update::Fetcher> network_;
};

}  // namespace

Source NewSource(std::string_view base, std::string user_agent, const update::Key& key, StartCheck starts,
                 web::Options options) {
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.remove_suffix(1);
  // Has to be set before DefaultFetcher is given the options below.
  options.request_timeout = update::kDownloadWithin;
  Source s;
  s.key = key;
  s.starts = std::move(starts);
  s.client.user_agent = std::move(user_agent);
  auto network = update::DefaultFetcher(options);
  const std::string lower = base::ToLower(base.substr(0, 8));
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    s.client.base = std::string(base);
    s.client.http = std::move(network);
  } else {
    s.client.base = std::string(kFolderBase);
    // The network fetcher goes along too, because a URL met later may still be http or https even
    // when the base is a folder.
    s.client.http = std::make_shared<FolderFetcher>(winpath::OnDisk(base), std::move(network));
  }
  return s;
}

void Programs::Discard() const {
  // When own is set, app is the installer's own file, which must not be deleted.
  if (own || app.empty()) return;
  std::error_code ec;
  fs::remove(winpath::OnDisk(app), ec);
}

base::Result<std::string> Fetch(const base::Context& ctx, const Source& source, const update::Manifest& manifest,
                                const std::string& name, std::string_view target) {
  if (!manifest.files.contains(name)) return base::Failf("build %d has none", manifest.build);
  // The path that comes back is not target itself but a new file beside it, so everything below
  // uses *got.
  auto got = source.client.Download(ctx, manifest, name, winpath::OnDisk(target));
  if (!got) return base::Fail(got.error());
  if (source.starts) {
    if (auto s = source.starts(*got, manifest.build); !s) {
      std::error_code ec;
      // A program that fails its start check is deleted here, since the caller gets only the error
      // and has no path to clean up.
      fs::remove(*got, ec);
      return base::Fail(s.error());
    }
  }
  return base::PathText(*got);
}

Programs Get(const base::Context& ctx, const Source& source, std::string_view machine, const Installer& installer,
             std::string_view folder) {
  // Starts out as the installer itself, so each early return below is already a complete answer.
  Programs out{installer.path, true, installer.version, {}};
  std::error_code ec;
  fs::create_directories(winpath::OnDisk(folder), ec);
  if (ec) {
    out.missed.push_back(base::Sprintf("a folder to download into (%v)", base::Error::FromSystem(ec, "mkdir",
                                                                                                 std::string(folder))));
    return out;
  }
  auto manifest = source.client.Latest(ctx, source.key);
  if (!manifest) {
    out.missed.push_back(base::Sprintf("the release's list of files (%v)", manifest.error()));
    return out;
  }
  // An older release is not installed over a newer installer, even when the machine needs another
  // processor's build.
  if (manifest->build < installer.build) {
    out.missed.push_back(base::Sprintf("the release's programs (its build %d is older than this installer's %d)",
                                       manifest->build, installer.build));
    return out;
  }
  // Both must match to skip the download without a note. With an amd64 installer of build 145 and
  // a release of 145, an arm64 machine still goes on to fetch its own build.
  if (machine == installer.arch && manifest->build == installer.build) return out;
  const std::string name(machine);
  auto got = Fetch(ctx, source, *manifest, name, winpath::Join(folder, kAppName));
  if (!got) {
    out.missed.push_back(base::Sprintf("%s for %s (%v): this installer is installed in its place", kAppName, name,
                                       got.error()));
    return out;
  }
  // Changed together, and only after Fetch succeeded, so own, app and version describe the same
  // program.
  out.app = *got;
  out.own = false;
  out.version = manifest->version;
  return out;
}

std::string Sum(std::string_view path) {
  auto file = base::ReadOnlyFile::Open(winpath::OnDisk(path));
  if (!file) return "";
  crypto::Sha256Stream sha;
  std::string buf(1 << 16, '\0');
  // Serves as the read offset and, at the end, as the size in the result.
  int64_t size = 0;
  for (;;) {
    auto n = file->ReadAt(size, buf.data(), buf.size());
    // A failure midway gives the empty result too, not the digest of the part read so far.
    if (!n) return "";
    if (*n == 0) break;
    sha.Update(base::AsBytes(std::string_view(buf.data(), *n)));
    size += static_cast<int64_t>(*n);
  }
  return base::Sprintf("%d:%s", size, base::HexEncode(sha.Final()));
}

bool SameProgram(std::string_view a, std::string_view b) {
  const std::string sa = Sum(a);
  // Two unreadable files both sum to "", so the empty case is ruled out first; otherwise they
  // would count as the same program.
  return !sa.empty() && sa == Sum(b);
}

}  // namespace quillmere::wininstall
