#pragma once
// The install counts at start and the `counts` command.

#include <filesystem>
#include <memory>
#include <string>

#include "cmd/quillmere-host/entry.h"
#include "core/base/context.h"
#include "net/relayaddr/relayaddr.h"
#include "net/setupcounts/counts.h"
#include "net/store/store.h"

namespace quillmere::cmd {

// A copy used for tests: a data folder of its own, or the program or the
// data folder in one of the test places.
bool TestCopy(bool own_dir, const std::filesystem::path& dir);
// The counts' edition for this build and environment; empty for none.
std::string CountsEdition(bool test_copy);
// None when no_counts is set or there is no edition; the relay list, or
// the built-in one when the relay is off.
std::shared_ptr<setupcounts::Counts> OpenCounts(const std::filesystem::path& dir,
                                                const std::shared_ptr<relayaddr::List>& relay, bool no_counts,
                                                bool test_copy);
// The start's events: the first open, a phone paired already, and the
// watch for a pairing code on show.
void CountStart(setupcounts::Counts* counts, const std::string& os_version, store::Store& store,
                base::Time pairing_mtime, const std::string& from, const base::Context& stop);
int CountsCommand(const Invocation& inv);

}  // namespace quillmere::cmd
