#pragma once
// The systems' TCP tables, read into rows that concern 127.0.0.1. Portable
// so that both formats are tested on any system.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "net/loopback/loopback.h"

namespace quillmere::loopback {

// Rows of Linux's /proc/net/tcp or /proc/net/tcp6 text; a row is mine when
// its user id is uid. IPv6 rows count only with IPv4-mapped 127.0.0.1.
std::vector<TcpSocket> ParseProcNetTcp(std::string_view text, uint32_t uid);

// Rows of the Windows IPv4 table with owning process ids (a row count, then
// rows of 24 bytes). owned (whether the process runs as this user, a failure
// when that can't be read) is asked once per process id.
std::vector<TcpSocket> ParseOwnerPidTable(std::span<const uint8_t> table,
                                          const std::function<base::Result<bool>(uint32_t pid)>& owned);

// Calls a system table query that reports a needed size, growing the buffer
// while it is too small (status 122) and the size is believable.
// call(buffer, size): size holds the buffer's size in and the needed size out.
base::Result<std::vector<uint8_t>> FetchGrowing(
    const std::function<uint32_t(std::vector<uint8_t>& buffer, uint32_t& size)>& call);

}  // namespace quillmere::loopback
