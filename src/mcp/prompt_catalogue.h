// The server's prompts: definitions for prompts/list and the handlers that
// prompts/get runs. Empty until the prompts are declared.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mcp/rpc.h"

namespace tessarin::mcp {

struct McpServer;

using PromptHandler =
    std::function<asio::awaitable<RpcOutcome>(const McpServer&, std::string name, std::optional<ojson> arguments, RequestContext)>;

struct PromptRoute {
  ojson definition;
  PromptHandler handler;
};

class PromptCatalogue {
 public:
  void add(std::string name, PromptRoute route) { routes_.insert_or_assign(std::move(name), std::move(route)); }
  const PromptRoute* find(const std::string& name) const {
    auto it = routes_.find(name);
    return it == routes_.end() ? nullptr : &it->second;
  }
  // Sorted by name in byte order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : routes_) out.push_back(k);
    return out;
  }
  ojson definitions() const {
    auto a = ojson::array();
    for (const auto& [k, v] : routes_) a.push_back(v.definition);
    return a;
  }

 private:
  std::map<std::string, PromptRoute> routes_;
};

}  // namespace tessarin::mcp
