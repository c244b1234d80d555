// Whether a request comes from this machine's own clients rather than from
// a web page: the daemon and the sidecar answer only requests whose `Host`
// names a loopback host ("localhost", 127.0.0.0/8, [::1]) with no port or
// the listening one, and that carry no cross-site fetch mark and no
// `Origin` other than a loopback one. A page that rebinds its own name to
// 127.0.0.1 still sends that name as its Host; a page of another site
// reaching the port sends its Origin or "Sec-Fetch-Site: cross-site".
// Requests without Host or Origin (local tools, HTTP/1.0) pass: browsers
// always send a Host. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/router.h"

namespace tessarin::http {

// `host` is a loopback name or address, brackets around a v6 one required
// when a port may follow ("[::1]"); no look-up.
bool is_loopback_authority_host(std::string_view host);

// A Host field's value names a loopback host, with no port or `port`.
bool is_local_host_field(std::string_view value, std::uint16_t port);

// An Origin field's value is http or https on a loopback host, any port.
bool is_local_origin(std::string_view value);

// The refusal for a request from elsewhere: 421 for a foreign Host (or more
// than one), 403 for a cross-site fetch or a foreign Origin; none to serve.
std::optional<int> foreign_request_status(const Request& request, std::uint16_t port);

}  // namespace tessarin::http
