// A small HTTP/1.1 client for the sidecar tests: one request on a fresh
// loopback connection, read to the end of the stream (or, kept alive, by
// Content-Length), every wait bounded.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tessarin::testkit {

struct HttpReply {
  bool ok = false;  // a whole reply came
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;
  bool closed = false;  // the server ended the stream after the reply
};

// Sends `raw` as is and reads the reply. With `read_to_end` it waits for
// the server to close the stream.
HttpReply http_exchange(const std::string& host, std::uint16_t port, const std::string& raw, bool read_to_end,
                        int timeout_ms = 60000);

// GET `target` with "Connection: close".
HttpReply http_get(std::uint16_t port, const std::string& target, const std::string& method = "GET");

// Splits one reply off the front of `data`; false when it is not whole yet.
bool parse_http_reply(const std::string& data, HttpReply& out, std::size_t* used = nullptr);

}  // namespace tessarin::testkit
