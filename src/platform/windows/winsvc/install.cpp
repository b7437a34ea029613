#include "platform/windows/winsvc/install.h"

#include <system_error>

#include "core/base/ascii.h"
#include "core/base/files.h"
#include "core/base/path_text.h"
#include "core/proc/batch.h"
#include "platform/windows/winsvc/args.h"

namespace quillmere::winsvc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFirewallText = "Lets your paired phone link to Quillmere on this network.";

fs::path SystemTool(Machine& m, std::string_view name) {
  const fs::path dir = m.SystemDir();
  return dir.empty() ? base::PathFromText(name) : dir / base::PathFromText(name);
}

fs::path Installed(Machine& m) { return m.ProgramDir() / kProgramFile; }

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec) && !ec;
}

base::Status StopAndWait(Machine& m, const InstallWaits& waits) {
  if (base::Status s = m.Stop(); !s) return s;
  for (const auto until = m.Now() + waits.stop; m.Now() < until;) {
    m.Sleep(waits.poll);
    auto state = m.Query();
    if (!state) return base::Fail(state.error());
    if (*state == State::kStopped) break;
  }
  return base::Ok();
}

base::Status KeepPairings(Machine& m, const fs::path& from) {
  const fs::path to = m.DataDir() / "pairing.json";
  std::error_code ec;
  if (fs::exists(to, ec)) return base::Ok();
  auto bytes = base::ReadFile(from);
  if (!bytes) return base::Fail(bytes.error());
  return base::WriteFileAtomic(to, *bytes, 0600);
}

std::optional<fs::file_time_type> ModTime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

base::Status ReplaceFile(const fs::path& source, const fs::path& target) {
  fs::path old = target;
  old += ".old";
  std::error_code ec;
  fs::remove(old, ec);
  const bool had = fs::exists(target, ec);
  if (had) {
    fs::rename(target, old, ec);
    if (ec) return base::Fail(base::Error::FromSystem(ec, "rename", base::PathText(target)));
  }
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(target, fs::perms(0755), ec);
  if (ec) {
    // The previous program goes back in place rather than leave none.
    std::error_code ignored;
    fs::remove(target, ignored);
    if (had) fs::rename(old, target, ignored);
    return base::Fail(base::Error::FromSystem(ec, "copy", base::PathText(target)));
  }
  fs::remove(old, ec);  // stays while the old program still runs; the service deletes it at its next start
  return base::Ok();
}

base::Status AllowThroughFirewall(Machine& m, const fs::path& program, int64_t port) {
  if (port < 1 || port > 65535) return base::Fail(base::Sprintf("port %d", port));
  RemoveFirewallRule(m);
  ToolRun run = m.Run(SystemTool(m, "netsh.exe"),
                      {"advfirewall", "firewall", "add", "rule", "name=Quillmere", "dir=in", "action=allow",
                       "program=" + base::PathText(program), "protocol=TCP", "localport=" + std::to_string(port),
                       "enable=yes", "profile=any", "description=" + std::string(kFirewallText)});
  if (!run.status) return base::Fail(run.status.error().message() + ": " + std::string(base::TrimAscii(run.output)));
  return base::Ok();
}

void RemoveFirewallRule(Machine& m) {
  (void)m.Run(SystemTool(m, "netsh.exe"), {"advfirewall", "firewall", "delete", "rule", "name=Quillmere"});
}

base::Status AllowAttention(Machine& m) {
  if (base::Status s = m.CreateKey(kPolicyKey); !s) return s;
  const auto policy = m.ReadDword(kPolicyKey, kPolicyValue);
  if (policy && (*policy & 1) != 0) return base::Ok();
  if (base::Status s = m.CreateKey(kOwnKey); !s) return s;
  // The first install's record of the policy is the one kept.
  if (!m.ReadDword(kOwnKey, kSasBefore)) {
    base::Status s = policy ? m.WriteDword(kOwnKey, kSasBefore, *policy) : m.WriteString(kOwnKey, kSasBefore, "none");
    if (!s) return s;
  }
  return m.WriteDword(kPolicyKey, kPolicyValue, policy.value_or(0) | 1);
}

void RestoreAttention(Machine& m) {
  if (!m.KeyExists(kOwnKey)) return;
  const auto dword = m.ReadDword(kOwnKey, kSasBefore);
  const auto text = m.ReadString(kOwnKey, kSasBefore);
  if (m.KeyExists(kPolicyKey)) {
    if (dword) {
      (void)m.WriteDword(kPolicyKey, kPolicyValue, *dword);
    } else if (text) {
      (void)m.DeleteValue(kPolicyKey, kPolicyValue);
    }
  }
  (void)m.DeleteKey(kOwnKey);
}

base::Status Install(Machine& m, const InstallArgs& args, std::ostream& out, const InstallWaits& waits) {
  if (!m.Elevated()) {
    return base::Fail("installing the service needs an administrator: run it from a terminal started as administrator");
  }
  auto self = m.ProgramPath();
  if (!self) return base::Fail(self.error());
  if (base::Status s = m.Connect(); !s) return s;
  if (m.Exists()) (void)StopAndWait(m, waits);
  for (const char* image : {"quillmere-host.exe", "Quillmere.exe"}) {
    (void)m.Run(SystemTool(m, "taskkill.exe"), {"/F", "/IM", image, "/FI", base::Sprintf("PID ne %d", m.Pid())});
  }
  const fs::path program = Installed(m);
  if (!SameFile(*self, program)) {
    std::error_code ec;
    fs::create_directories(m.ProgramDir(), ec);
    if (ec) return base::Fail(base::Error::FromSystem(ec, "mkdir", base::PathText(m.ProgramDir())));
    if (base::Status s = ReplaceFile(*self, program); !s) {
      return base::Fail(base::Errorf("copying the program to %s: %w", base::PathText(m.ProgramDir()), s.error()));
    }
  }
  out << base::Sprintf("Program: %s\n", base::PathText(program));
  if (base::Status s = m.Protect(m.DataDir()); !s) return s;
  if (!args.pairings.empty()) {
    if (base::Status s = KeepPairings(m, args.pairings); !s) {
      out << base::Sprintf("The phones paired before weren't kept (%v): pair them again.\n", s.error());
    }
  }
  out << base::Sprintf("Pairings and logs: %s (the system and administrators only)\n", base::PathText(m.DataDir()));
  if (args.counts_off) {
    if (base::Status s = args.counts_off(m.DataDir()); !s) {
      return base::Fail(base::Errorf("turning the setup counts off: %w", s.error()));
    }
    out << "Anonymous setup counts: off (QUILLMERE_NO_COUNTS)\n";
  }

  std::vector<std::string> words = {base::PathText(program)};
  words.insert(words.end(), args.global.begin(), args.global.end());
  words.insert(words.end(), {"service", "run"});
  const ServiceSpec spec{base::PathText(program), proc::WindowsCommandLine(words), std::string(kServiceName),
                         std::string(kDescription)};
  if (!m.Exists()) {
    if (base::Status s = m.Create(spec); !s) return base::Fail(base::Errorf("registering the service: %w", s.error()));
  } else if (base::Status s = m.Update(spec); !s) {
    return s;
  }
  (void)m.SetRecovery();
  if (args.relay_only) {
    RemoveFirewallRule(m);
  } else if (base::Status s = AllowThroughFirewall(m, program, args.port); !s) {
    out << base::Sprintf("The firewall rule wasn't added (%v): phones on the same Wi-Fi link through the relay instead.\n",
                         s.error());
  }
  if (base::Status s = AllowAttention(m); !s) {
    out << base::Sprintf("Ctrl+Alt+Delete from the phone stays off (%v).\n", s.error());
  }
  const auto started = m.Now();
  const auto wall = fs::file_time_type::clock::now();
  if (base::Status s = m.Start(); !s) return base::Fail(base::Errorf("starting the service: %w", s.error()));
  // The service's first pairing code shows that it runs.
  const fs::path code = m.DataDir() / "pairing-code";
  while (m.Now() - started < waits.code) {
    if (auto t = ModTime(code); t && *t > wall - std::chrono::seconds(1)) break;
    m.Sleep(waits.poll);
  }
  out << base::Sprintf("The Quillmere service is installed and running. Pair a phone: \"%s\" pair\n",
                       base::PathText(program));
  return base::Ok();
}

base::Status Uninstall(Machine& m, bool purge, std::ostream& out, const InstallWaits& waits) {
  if (!m.Elevated()) {
    return base::Fail("removing the service needs an administrator: run it from a terminal started as administrator");
  }
  if (base::Status s = m.Connect(); !s) return s;
  if (m.Exists()) {
    (void)StopAndWait(m, waits);
    if (base::Status s = m.Delete(); !s) return base::Fail(base::Errorf("removing the service: %w", s.error()));
    out << "The Quillmere service is removed.\n";
  } else {
    out << "The Quillmere service wasn't installed.\n";
  }
  RemoveFirewallRule(m);
  RestoreAttention(m);
  const std::string dir = base::PathText(m.DataDir());
  if (purge) {
    if (base::Status s = m.RemoveTree(m.DataDir()); !s) {
      return base::Fail(base::Errorf("deleting %s: %w", dir, s.error()));
    }
    out << base::Sprintf("Deleted %s: every phone pairs again after a new install.\n", dir);
  } else {
    out << base::Sprintf("The pairings are kept in %s (add --purge to delete them).\n", dir);
  }
  return base::Ok();
}

std::string Status(Machine& m) {
  if (!m.Connect() || !m.Exists()) {
    return "The Quillmere service isn't installed: Quillmere stops at the lock screen, UAC questions and programs run "
           "as administrator.";
  }
  auto state = m.Query();
  if (!state) return "The Quillmere service is installed.";
  if (*state == State::kRunning) {
    return "The Quillmere service is running: the lock screen, UAC questions and programs run as administrator are "
           "reachable from a paired phone.";
  }
  return "The Quillmere service is installed but not running (start it: sc start Quillmere).";
}

bool RunsOn(Machine& m, const fs::path& program) {
  if (!m.Connect() || !m.Exists() || !SameFile(program, Installed(m))) return false;
  const auto state = m.Query();
  return state && *state == State::kRunning;
}

base::Status ReplaceProgram(Machine& m, const fs::path& source) {
  if (!m.Elevated()) return base::Fail("replacing the installed program needs an administrator");
  return ReplaceFile(source, Installed(m));
}

}  // namespace quillmere::winsvc
