#include "install/version.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "install/daemon_files.h"
#include "install/path_shadow.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/tcp_connect.h"

namespace fs = std::filesystem;

namespace tessarin::install {

std::optional<fs::path> tessarin_home_dir() {
  if (auto v = platform::get_env_nonempty("TESSARIN_HOME")) return fs::path(*v);
  if (auto h = platform::home_dir()) return *h / ".tessarin";
  return std::nullopt;
}

namespace {

// The record holds a line an installed build; one past this bound is none
// this code wrote, and is read as a malformed one instead of whole (a
// sparse file of gigabytes was read into memory at every start).
constexpr std::size_t kVersionsFileLimit = std::size_t{1} << 20;

// The record's text, or none when it is missing, not a regular file (a
// FIFO would hold the start) or over the bound.
std::optional<std::string> read_versions_text(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kVersionsFileLimit)
    return std::nullopt;
  // A byte over the stated size: a file that grew since is refused too.
  const std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
  std::string text(want, '\0');
  std::size_t got = 0;
  if (!platform::pread_full(fd.get(), text.data(), want, 0, got) || got == want) return std::nullopt;
  text.resize(got);
  return text;
}

}  // namespace

VersionsMap read_versions_file(const fs::path& home) {
  auto text = read_versions_text(home / "versions.json");
  if (!text || !text::is_valid_utf8(*text)) return {};
  if (text->size() >= 3 && text->compare(0, 3, "\xEF\xBB\xBF") == 0) return {};
  VersionsMap map;
  try {
    // Parsed with duplicates kept in order, so the later member wins.
    auto j = nlohmann::ordered_json::parse(*text);
    if (!j.is_object()) return {};
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_string()) return {};
      map[it.key()] = it.value().get<std::string>();
    }
  } catch (const std::exception&) {
    return {};
  }
  return map;
}

namespace {
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}
}  // namespace

std::string serialize_versions(const VersionsMap& map) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ",\n";
    first = false;
    out += "  " + json_string(k) + ": " + json_string(v);
  }
  return out + "\n}";
}

Result<void> write_versions_file(const fs::path& home, const VersionsMap& map) {
  // The per-user folder also holds the daemon's token: made private.
  if (int err = create_private_dirs(home)) {
    return Error(fmt::format("failed to create {}: {}", home.string(), std::generic_category().message(err)));
  }
  if (auto unsafe = unsafe_home_reason(home)) return Error(std::move(*unsafe));
  // A temporary of a unique name made exclusively, never through a link,
  // and removed on any failure (a full disk included).
  const fs::path target = home / "versions.json";
  if (auto w = platform::write_private_file(target, serialize_versions(map)); !w)
    return Error(fmt::format("failed to write {}: {}", target.string(), w.error().message()));
  return {};
}

std::optional<std::string> current_exe_path() {
  auto exe = platform::current_exe();
  if (!exe) return std::nullopt;
  std::error_code ec;
  fs::path c = fs::canonical(*exe, ec);
  return text::decode_utf8_lossy((ec ? *exe : c).string());
}

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  auto cut = text.find_first_of("-+");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  std::vector<std::uint64_t> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = text.find('.', pos);
    std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty() || part.front() == '+') return std::nullopt;
    auto v = text::parse_u64(part);
    if (!v) return std::nullopt;
    parts.push_back(*v);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts;
}

bool version_is_newer(std::string_view candidate, std::string_view baseline) {
  auto a = parse_version(candidate);
  auto b = parse_version(baseline);
  if (!a || !b) return false;
  std::size_t n = std::max(a->size(), b->size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < a->size() ? (*a)[i] : 0;
    std::uint64_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

VersionsMap prune_stale_versions(const VersionsMap& map) {
  VersionsMap out;
  for (const auto& [key, value] : map) {
    fs::path p(key);
    std::error_code ec;
    if (fs::exists(p, ec)) {
      out[key] = value;
      continue;
    }
    bool ancestor_exists = false;
    for (fs::path a = p; !a.empty(); a = a.parent_path()) {
      std::string s = a.string();
      if (s == "\\\\" || s == "\\\\?") continue;
      if (fs::exists(a, ec)) {
        ancestor_exists = true;
        break;
      }
      if (a == a.parent_path()) break;
    }
    if (!ancestor_exists) out[key] = value;
  }
  return out;
}

void record_running_version() {
  auto home = tessarin_home_dir();
  if (!home) return;
  auto exe = current_exe_path();
  if (!exe) return;
  VersionsMap map = read_versions_file(*home);
  auto it = map.find(*exe);
  if (it != map.end() && it->second == kVersion) return;
  map[*exe] = std::string(kVersion);
  (void)write_versions_file(*home, map);
}

std::optional<std::string> version_from_registry_body(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("version");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  std::size_t pos = 0;
  while (pos <= v.size()) {
    std::size_t nl = v.find('\n', pos);
    std::string line = v.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? v.size() + 1 : nl + 1;
    std::string t(text::trim(line));
    if (t.empty()) continue;
    for (unsigned char c : t)
      if (!(std::isalnum(c) || c == '.' || c == '-' || c == '+')) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

namespace {

// A registry document is a few hundred bytes; a longer body is no answer.
constexpr std::size_t kMaxRegistryBody = std::size_t{1} << 20;
constexpr std::string_view kDefaultRegistry = "https://registry.npmjs.org/";

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t bytes = size * n;
  if (bytes > kMaxRegistryBody - std::min(body->size(), kMaxRegistryBody)) return 0;  // curl stops: no answer
  body->append(data, bytes);
  return bytes;
}

bool is_http_url(std::string_view t) { return t.starts_with("https://") || t.starts_with("http://"); }

// npm_config_registry, else what npm reports, asked from the home folder so
// that a project's .npmrc cannot pick the registry; npm is killed and reaped
// at the deadline.
std::optional<std::string> npm_registry(std::chrono::steady_clock::time_point deadline) {
  if (auto r = platform::get_env_nonempty("npm_config_registry")) return r;
  auto npm = find_program_on_path("npm");
  if (!npm) return std::nullopt;
  platform::ProcessSpec spec;
  spec.argv = {npm->string(), "config", "get", "registry"};
  spec.in = platform::StreamMode::Null;
  spec.out = platform::StreamMode::Capture;
  spec.err = platform::StreamMode::Null;
  spec.cwd = npm_working_folder();
  spec.capture_limit = 64 * 1024;
  auto outcome = platform::run_process(spec, deadline);
  if (!outcome || outcome->timed_out) return std::nullopt;
  std::string t(text::trim(text::decode_utf8_lossy(outcome->out)));
  if (!is_http_url(t)) return std::nullopt;
  return t;
}

// libcurl and the dozens of libraries it pulls in are loaded on the first
// version check instead of at every start of the process.
struct CurlCalls {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
};

const CurlCalls* curl_calls() {
  static const std::optional<CurlCalls> calls = []() -> std::optional<CurlCalls> {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return std::nullopt;
    CurlCalls c{};
    c.easy_init = reinterpret_cast<CURL* (*)()>(::dlsym(lib, "curl_easy_init"));
    c.easy_setopt = reinterpret_cast<CURLcode (*)(CURL*, CURLoption, ...)>(::dlsym(lib, "curl_easy_setopt"));
    c.easy_perform = reinterpret_cast<CURLcode (*)(CURL*)>(::dlsym(lib, "curl_easy_perform"));
    c.easy_getinfo = reinterpret_cast<CURLcode (*)(CURL*, CURLINFO, ...)>(::dlsym(lib, "curl_easy_getinfo"));
    c.easy_cleanup = reinterpret_cast<void (*)(CURL*)>(::dlsym(lib, "curl_easy_cleanup"));
    if (!c.easy_init || !c.easy_setopt || !c.easy_perform || !c.easy_getinfo || !c.easy_cleanup) return std::nullopt;
    return c;
  }();
  return calls ? &*calls : nullptr;
}

// The literal address and port of an http(s) URL, absent for a host name
// (resolving one could outlast the deadline) or anything not plainly read.
std::optional<platform::SocketAddress> literal_address(std::string_view url) {
  std::uint16_t port = 0;
  if (text::ascii_istarts_with(url, "http://")) {
    url.remove_prefix(7);
    port = 80;
  } else if (text::ascii_istarts_with(url, "https://")) {
    url.remove_prefix(8);
    port = 443;
  } else {
    return std::nullopt;
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && !authority.starts_with(':')) return std::nullopt;
    if (!authority.empty()) port_text = authority.substr(1);
  } else {
    const auto colon = authority.find(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty()) {
    auto p = text::parse_u64(port_text);
    if (!p || *p == 0 || *p > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(*p);
  }
  return platform::literal_socket_address(host, port);
}

// A connection made to the registry's literal address before libcurl is
// loaded: a refusal (or no connection before the deadline) means the request
// could not succeed, and loading libcurl, most of the command's time, is
// skipped. A connection made is handed to curl, so the registry sees one.
// With a proxy set curl would not go there directly, so nothing is probed.
struct RegistryProbe {
  bool refused = false;
  platform::UniqueFd fd;  // connected, until curl takes it
  int handed = -1;        // taken by curl, until its options are set
  sockaddr_storage addr{};
};

RegistryProbe probe_registry(std::string_view url, std::chrono::steady_clock::time_point deadline) {
  RegistryProbe probe;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (platform::get_env_nonempty(name)) return probe;
  }
  auto addr = literal_address(url);
  if (!addr) return probe;
  probe.addr = addr->storage;
  platform::UniqueFd fd(::socket(addr->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return probe;
  const int err = platform::connect_before(fd.get(), addr->get(), addr->length, deadline);
  if (err == 0) probe.fd = std::move(fd);
  else probe.refused = err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH || err == ETIMEDOUT;
  return probe;
}

bool same_endpoint(const sockaddr_storage& a, const sockaddr* b, unsigned len) {
  if (a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

// curl's first socket to the probed endpoint is the probe's own, already
// connected; any other (a redirect, another address) is a new one.
curl_socket_t open_probe_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* probe = static_cast<RegistryProbe*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && probe->fd.get() >= 0 && same_endpoint(probe->addr, &address->addr, address->addrlen)) {
    probe->handed = probe->fd.release();
    return probe->handed;
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int probe_socket_options(void* user, curl_socket_t fd, curlsocktype) {
  auto* probe = static_cast<RegistryProbe*>(user);
  if (fd != probe->handed) return CURL_SOCKOPT_OK;
  probe->handed = -1;  // a later socket may reuse the number
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

}  // namespace

std::optional<std::string> fetch_latest_version_from(const std::string& registry, std::chrono::milliseconds timeout) {
  std::string base = registry;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/tessarin/latest";
  RegistryProbe probe = probe_registry(url, std::chrono::steady_clock::now() + timeout);
  if (probe.refused) return std::nullopt;
  const CurlCalls* lib = curl_calls();
  if (lib == nullptr) return std::nullopt;
  CURL* curl = lib->easy_init();
  if (curl == nullptr) return std::nullopt;
  if (probe.fd.get() >= 0) {
    lib->easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_probe_socket);
    lib->easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &probe);
    lib->easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, probe_socket_options);
    lib->easy_setopt(curl, CURLOPT_SOCKOPTDATA, &probe);
  }
  std::string body;
  lib->easy_setopt(curl, CURLOPT_URL, url.c_str());
  lib->easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  lib->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  lib->easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves https for plain http.
  const bool secure = text::ascii_istarts_with(url, "https://");
  lib->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  lib->easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = lib->easy_perform(curl);
  long status = 0;
  lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  lib->easy_cleanup(curl);
  if (rc != CURLE_OK || (status >= 400 && status <= 599)) return std::nullopt;
  return version_from_registry_body(body);
}

std::optional<std::string> fetch_latest_version(std::chrono::milliseconds timeout) {
  // One deadline for asking npm and for the request.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string registry = npm_registry(deadline).value_or(std::string(kDefaultRegistry));
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return fetch_latest_version_from(registry, left);
}

std::filesystem::path npm_working_folder() { return platform::home_dir().value_or(fs::path("/")); }

}  // namespace tessarin::install
