/*
 * Binds the command-line flags to the fields of one GlobalFlags, and tells whether the data folder
 * in use differs from the default one. The default folder is kept beside the chosen one because
 * parsing may replace the latter, and OwnDir needs both. OwnDir therefore has a meaningful answer
 * only after DeclareGlobalFlags has run and the flags are parsed.
 */
#include "cmd/quillmere-host/global_flags.h"

#include "net/relayaddr/relayaddr.h"

namespace quillmere::cmd {

bool OwnDir(const GlobalFlags& f) {
  // Compares the paths as text after tidying them, without looking at the disk: /a/./b equals
  // /a/b, but a symbolic link to the default folder counts as a different one.
  return f.dir.lexically_normal() != f.default_dir.lexically_normal();
}

// The flag set is given pointers into f, so f must stay in place until parsing is done. Ranges and
// combinations of flags aren't checked at this point.
void DeclareGlobalFlags(base::FlagSet& fs, GlobalFlags& f, const std::filesystem::path& default_dir,
                        const std::string& default_name) {
  f.default_dir = default_dir;
  fs.Path("dir", &f.dir, default_dir, "where pairings and logs live");
  fs.String("name", &f.name, default_name, "the name phones list this computer under");
  fs.Int("port", &f.port, 52701, "the port phones link to directly");
  fs.String("size", &f.size, "1920x1200", "the virtual screen's size (Linux; Windows shows its real screen)");
  fs.Int("hz", &f.hz, 60, "the virtual screen's refresh rate (Linux)");
  // An empty text is a choice of its own here, so the built-in relays have to be the default value
  // rather than a fallback for empty.
  fs.String("relay", &f.relay, relayaddr::BuiltinText(),
            "the relay for anywhere access: its addresses, comma-separated, tried in turn (one address: only that "
            "one; \"\" turns it off)");
  fs.Bool("relay-only", &f.relay_only, false,
          "link through the relay only: not announced on the local network, the direct port on 127.0.0.1 only and "
          "no addresses in pairing links (a computer kept for someone far away)");
  fs.String("review-code", &f.review_code, "",
            "keep this pairing code (8 characters, e.g. Y8Y0-YD7X) after every attempt, right or wrong, so one "
            "pairing link works for several people: an app reviewers' computer (needs -relay-only; mode 2 pairing "
            "only)");
  fs.String("from", &f.from, "",
            "the ad the download came from, source+campaign+content (the Windows installer's): kept with the setup "
            "counts at the first start");
  fs.Int("mcp-port", &f.mcp_port, kDefaultMcpPort,
         "the port AI assistants reach Quillmere on over HTTP, on 127.0.0.1 only (0 turns it off)");
  fs.Bool("no-window", &f.no_window, false,
          "Windows: no icon in the taskbar's corner and no window (a host run for a test, or by something that has "
          "its own)");
  fs.String("setup", &f.setup, "", "Windows: link to the phone showing this setup code (the installer's)");
  fs.String("updates", &f.updates, kDefaultUpdates, "where updates come from (latest.json and the builds)");
}

}  // namespace quillmere::cmd
