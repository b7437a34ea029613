#pragma once
// The client of the update server: the signed manifest and the program files
// it names, each checked by its size and then its SHA-256 before it is kept.
// The server is an https (or http) address, or a release folder as a file URL.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "net/update/manifest.h"
#include "net/web/web.h"

namespace quillmere::update {

inline constexpr uint64_t kManifestMost = 65536;
inline constexpr base::Duration kManifestWithin = std::chrono::seconds(30);
inline constexpr base::Duration kDownloadWithin = std::chrono::minutes(10);

struct Fetched {
  int status = 200;
  std::string reason = "OK";
  std::string body;
};

// One GET. A body longer than `most` fails the request or is cut at `most`
// bytes; either way no more than that is kept.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual base::Result<Fetched> Get(const base::Context& ctx, const std::string& url, const web::Headers& headers,
                                    uint64_t most) = 0;
  // The same with the body handed to sink piece by piece (Fetched's body
  // left empty), at most `most` bytes of it; a failure of the sink ends the
  // request with it. The fetchers of this file hold no more than a piece in
  // memory; by default the body is got whole first.
  using Sink = std::function<base::Status(std::string_view piece)>;
  virtual base::Result<Fetched> Stream(const base::Context& ctx, const std::string& url, const web::Headers& headers,
                                       uint64_t most, const Sink& sink);
};

// http and https through the web client made with options, file URLs from
// the local file system.
std::shared_ptr<Fetcher> DefaultFetcher(web::Options options = {});

// A local file as a fetch answers it: at most `most` bytes, read no further, whole into the answer or piece by
// piece to the sink, so a file of any size costs one piece of memory. A missing file or folder is named.
base::Result<Fetched> FetchFile(const std::filesystem::path& path, uint64_t most,
                                const Fetcher::Sink* sink = nullptr);

// The file URL of a local folder or file ("file:///C:/Releases", "file:///srv/releases").
std::string FileUrl(const std::filesystem::path& path);

// reference resolved against base as RFC 3986 resolves a URL reference.
std::string ResolveUrl(const std::string& base, const std::string& reference);

struct Checked {
  Manifest manifest;
  std::optional<File> file;  // the "amd64" file of a newer build
};

struct Client {
  std::string base;  // without a trailing "/"
  std::string user_agent;
  std::shared_ptr<Fetcher> http;  // DefaultFetcher() when null

  // A GET whose answer must be 200 ("<url>: 404 Not Found").
  base::Result<std::string> Get(const base::Context& ctx, const std::string& url, uint64_t most) const;
  base::Result<Manifest> Latest(const base::Context& ctx, const Key& key) const;
  base::Result<Checked> Check(const base::Context& ctx, const Key& key, int64_t running_build) const;
  // The manifest's file under name, into a new file beside destination
  // (".<name>.new-<random>"), kept only when its size and then its SHA-256
  // are the manifest's; the new file's path.
  base::Result<std::filesystem::path> Download(const base::Context& ctx, const Manifest& manifest,
                                               const std::string& name,
                                               const std::filesystem::path& destination) const;
};

}  // namespace quillmere::update
