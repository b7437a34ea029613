/*
 * Feeds the parsers short samples of the Linux texts and compares whole results, so it runs
 * without /proc or /sys. Beside a normal sample, most parsers get a malformed, short or missing
 * entry to show whether it is skipped or refused. The last two tests cover the JSON built from
 * values already read.
 */
#include "core/stats/proc_text.h"

#include <gtest/gtest.h>

namespace quillmere::stats {
namespace {

TEST(ProcTextTest, ProcStat) {
  const char* text =
      "cpu  30 3 20 100 5 1 2 4 0 0\n"
      "cpu0 10 1 10 50 2 1 1 2 0 0\n"
      "cpu1 20 2 10 50 3 0 1 2 0 0\n"
      "intr 12345 0 0\n"
      "ctxt 999\n";
  const TickList t = ParseProcStat(text, 100);
  ASSERT_EQ(t.size(), 3u);
  // 100 ticks a second: one tick is 100000 units of 100 ns.
  EXPECT_EQ(t[1], (Ticks{1000000, 100000, 1000000, 5000000, 200000, 100000, 100000, 200000}));
  // Entry 0 adds up cpu0 and cpu1: user time is 10 + 20 = 30 ticks, or 3,000,000 units.
  EXPECT_EQ(t[0], (Ticks{3000000, 300000, 2000000, 10000000, 500000, 100000, 200000, 400000}));
  // Text without a numbered cpu line gives an empty list, not a lone sum of zeros.
  EXPECT_TRUE(ParseProcStat("intr 1\n", 100).empty());
  EXPECT_TRUE(ParseProcStat(text, 0).empty());
}

TEST(ProcTextTest, PidStat) {
  // The name may hold spaces and parentheses.
  const auto s = ParsePidStat(
      "4242 (tmux: server (1)) S 1 4242 4242 0 -1 4194560 1 0 0 0 17 5 0 0 20 0 1 0 9876 10 20 18446744073709551615\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, 4242);
  EXPECT_EQ(s->ppid, 1);
  EXPECT_EQ(s->name, "tmux: server (1)");
  EXPECT_EQ(s->user, 17u);
  EXPECT_EQ(s->kernel, 5u);
  EXPECT_EQ(s->start, 9876u);
  // Only three fields follow the name here, fewer than the 20 needed to reach the start time.
  EXPECT_FALSE(ParsePidStat("4242 (short) S 1 2"));
  EXPECT_FALSE(ParsePidStat("garbage"));

  const auto m = ParseStatm("5000 1200 300 10 0 900 0\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->resident, 1200u);
  EXPECT_EQ(m->shared, 300u);
}

TEST(ProcTextTest, MeminfoAndDiskstats) {
  const auto info = ParseMeminfo("MemTotal:       16384 kB\nMemAvailable:    1024 kB\nHugePages_Total:       0\nbad line\n");
  EXPECT_EQ(info.at("MemTotal"), 16384u * 1024);
  EXPECT_EQ(info.at("MemAvailable"), 1024u * 1024);
  EXPECT_EQ(info.at("HugePages_Total"), 0u);
  // The line without a colon adds no entry.
  EXPECT_EQ(info.size(), 3u);

  const auto disks = ParseDiskstats(
      "   8       0 sda 100 0 2000 50 300 0 4000 60 0 0 0 0\n"
      "   8       1 sda1 10 0 200 5 30 0 400 6 0 0 0 0\n"
      "   7       0 loop0 short\n");
  // The loop0 line ends before its sector counts, so only sda and sda1 remain.
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks.at("sda").read, 2000u * 512);
  EXPECT_EQ(disks.at("sda").written, 4000u * 512);
}

TEST(ProcTextTest, CpuListAndLabels) {
  EXPECT_EQ(ParseCpuList("0-3,8,10-11\n"), (std::set<int>{0, 1, 2, 3, 8, 10, 11}));
  EXPECT_EQ(ParseCpuList("5"), (std::set<int>{5}));
  // A range that runs backwards refuses the whole list.
  EXPECT_FALSE(ParseCpuList("3-1"));
  EXPECT_FALSE(ParseCpuList("a"));
  EXPECT_EQ(UnescapeLabel("My\\x20Disk"), "My Disk");
  // One hex digit is too few for an escape, so the text stays as written.
  EXPECT_EQ(UnescapeLabel("plain\\x2"), "plain\\x2");
}

TEST(ProcText, ReleaseProcessorRouteAndWirelessTexts) {
  EXPECT_EQ(ParseOsRelease("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(ParseOsRelease("NAME=x\n"), "");
  // Shell assignments: the later one stands, whatever its quotes or line ends.
  EXPECT_EQ(ParseOsRelease("PRETTY_NAME=\"Old\"\r\nPRETTY_NAME='New One'\r\n"), "New One");
  EXPECT_EQ(ParseCpuModel("processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD Ryzen 7 7840U w/ Radeon\n"),
            "AMD Ryzen 7 7840U w/ Radeon");
  EXPECT_EQ(ParseCpuModel("Model\t\t: Raspberry Pi 5 Model B Rev 1.0\n"), "Raspberry Pi 5 Model B Rev 1.0");
  const char* route =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  // The wlan0 default has metric 600 and the eth0 default 100, so eth0 wins. The middle eth0 line
  // has a destination of its own and isn't a default route.
  EXPECT_EQ(ParseDefaultRoute(route), "eth0");
  EXPECT_EQ(ParseDefaultRoute("Iface\tDestination\n"), "");
  const char* wireless =
      "Inter-| sta-|   Quality        |   Discarded packets\n"
      " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
      " wlan0: 0000   54.  -56.  -256        0      0      0      0     12        0\n";
  // The level is the third field after the colon, "-56.", whose dot is removed. The two heading
  // lines hold no colon and are passed over.
  EXPECT_EQ(ParseWirelessLevel(wireless, "wlan0"), -56);
  // An interface that isn't listed gives no value rather than zero.
  EXPECT_EQ(ParseWirelessLevel(wireless, "wlan1"), std::nullopt);
}

TEST(ProcText, LinuxIdentityFromTheFirmwaresNames) {
  // The vendor and the version make up the model name here, while the product code becomes the
  // model. The (R) and (TM) marks are gone from the chip.
  EXPECT_EQ(LinuxIdentity({"LENOVO", "21CB0012US", "ThinkPad X1 Carbon Gen 10", "12th Gen Intel(R) Core(TM) i7-1260P",
                           "Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64"}),
            base::Json::parse(R"j({"model":"21CB0012US","modelName":"LENOVO ThinkPad X1 Carbon Gen 10",
                                  "chip":"12th Gen Intel Core i7-1260P","os":"Debian GNU/Linux 12 (bookworm)",
                                  "build":"6.1.0-18-amd64"})j"));
  // With no firmware names the model falls back to "Linux PC", and the empty release and kernel
  // names leave out "os" and "build".
  EXPECT_EQ(LinuxIdentity({"", "", "", "AMD EPYC", "", ""}), base::Json::parse(R"({"model":"Linux PC","chip":"AMD EPYC"})"));
}

TEST(ProcText, LinuxPowerFromTheSuppliesAndThermalZones) {
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    std::vector<double> temps;
    // The whole object is compared, so a key that shouldn't be there fails the case just as a
    // wrong value does.
    base::Json want;
  };
  // On the hot desktop 200 is out of range and ignored, and 84.2 lies between 83 and 93, which is
  // "fair". The laptop running down has health 45 / 50 = 90 percent and a design capacity of
  // 50,000,000 / 12,000,000 * 1000, cut to 4166. The charging one lacks 2,000,000 µAh at 2,000,000
  // µA, so 60 minutes are left; its capacity comes straight from the charge, without a voltage.
  const std::vector<Case> cases = {
      {"a desktop without a battery or thermal zones", {}, {}, base::Json::parse(R"({"onAC":true})")},
      {"a hot desktop", {{"Mains", {{"online", "1"}}}}, {45, 84.2, 200},
       base::Json::parse(R"({"thermal":"fair","temps":{"cpu":84.2},"onAC":true})")},
      {"a laptop running down",
       {{"Mains", {{"online", "0"}}},
        {"Battery",
         {{"status", "Discharging"}, {"capacity", "40"}, {"cycle_count", "321"}, {"energy_now", "20000000"},
          {"energy_full", "45000000"}, {"energy_full_design", "50000000"}, {"power_now", "7500000"},
          {"voltage_now", "12000000"}}}},
       {},
       base::Json::parse(R"({"onAC":false,"battery":40,"charging":false,"charged":false,"cycles":321,"health":90,
                             "capacity":3750,"designCapacity":4166,"minutesLeft":160,"systemWatts":7.5})")},
      {"a laptop charging, in charge units",
       {{"Mains", {{"online", "1"}}},
        {"Battery",
         {{"status", "Charging"}, {"capacity", "60"}, {"charge_now", "3000000"}, {"charge_full", "5000000"},
          {"charge_full_design", "5000000"}, {"current_now", "2000000"}}}},
       {},
       base::Json::parse(R"({"onAC":true,"battery":60,"charging":true,"charged":false,"health":100,
                             "capacity":5000,"designCapacity":5000,"minutesLeft":60})")},
  };
  for (const auto& c : cases) EXPECT_EQ(LinuxPower(c.supplies, c.temps), c.want) << c.name;
}

}  // namespace
}  // namespace quillmere::stats
