// The hook's own HTTP/1.1 client: one GET over a fresh loopback connection,
// `Connection: close`, the answer read until the peer closes it. The
// caller's limit is one deadline for the whole request: the connect and
// every send and receive get only the time left, so no peer, silent or
// trickling, holds a request past its limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessarin::cli::hook {

// A longer answer fails: a local peer could otherwise stream without end.
inline constexpr std::size_t kMaxResponseBytes = std::size_t{16} << 20;

// The body of a 2xx answer; any other ending is an error with its reason.
// The daemon's token is sent only to the daemon's own routes. With
// `held_by`, nothing is sent unless that process holds the listener (a port
// file may name a port where another program of this user listens).
Result<std::string> sidecar_http_get(std::uint16_t port, std::string_view path, std::string query,
                                     std::chrono::nanoseconds limit,
                                     std::optional<std::uint32_t> held_by = std::nullopt);

// The request bytes; an empty `token` sends no authorization line.
std::string http_request_text(std::uint16_t port, std::string_view path, std::string_view query,
                              const std::optional<std::string>& token);

// Steps after the stream ended: UTF-8 check, head and body, status, chunks
// or Content-Length. An answer cut short (a peer that closed mid-answer:
// fewer bytes than its Content-Length, chunks without the last one) is an
// error, as is a body that is not UTF-8 once its chunks are joined: the
// client gets none of it rather than a torn context. `path` is only named in
// the status error.
Result<std::string> parse_http_response(std::string_view bytes, std::string_view path);

// The status of a failed request whose peer answered with one outside 2xx.
std::optional<std::uint16_t> http_status_of(const Error& error);

bool is_chunked_response(std::string_view head);
// The chunks' data joined, up to the last (zero-size) chunk; trailers are
// skipped. None when a size line or the line break after a chunk's data is
// malformed, or when the bytes end before the last chunk.
std::optional<std::string> decode_chunked_body(std::string_view body);

// The daemon's bearer token, but only for one of its "/v1/" routes on the
// port the per-user daemon port file names.
std::optional<std::string> token_for_request(std::uint16_t port, std::string_view path);

}  // namespace tessarin::cli::hook
