// Running the built `tessarin init` against a throw-away home: HOME,
// XDG_CONFIG_HOME and TESSARIN_HOME under one temporary folder, a project
// folder as the working folder, and a PATH that holds no tessarin.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/support.h"

namespace tessarin::init_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct InitHome {
  testkit::TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path config = tmp.path() / "config";
  fs::path project = tmp.path() / "project";
  std::string path_env = (tmp.path() / "empty-bin").string();
  std::map<std::string, std::string> extra_env;
  int timeout_ms = 120000;

  // The binary's own folder may lie in the system's temporary folder (a
  // checkout below /tmp), which init refuses: the runs get a folder of their own.
  fs::path tmpdir = tmp.path() / "tmp";
  InitHome() {
    fs::create_directories(home);
    fs::create_directories(project);
    fs::create_directories(tmpdir);
  }

  testkit::ProcessResult run(std::vector<std::string> args, const fs::path& exe = testkit::tessarin_binary()) const {
    testkit::ProcessOptions opts;
    opts.args = std::move(args);
    opts.cwd = project;
    opts.env["HOME"] = home.string();
    opts.env["XDG_CONFIG_HOME"] = config.string();
    opts.env["TESSARIN_HOME"] = (tmp.path() / "tessarin-home").string();
    opts.env["PATH"] = path_env;
    opts.env["TESSARIN_NO_DAEMON"] = "1";
    opts.env["npm_config_registry"] = "http://127.0.0.1:9/";
    opts.env["TMPDIR"] = tmpdir.string();
    for (const auto& [k, v] : extra_env) opts.env[k] = v;
    opts.unset_env = {"APPDATA"};
    opts.timeout_ms = timeout_ms;
    return testkit::run_process(exe, opts);
  }
  testkit::ProcessResult init(const std::string& client) const { return run({"init", "--client", client}); }

  // Every regular file below the home, the config folder and the project.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const fs::path& base : {home, config, project}) {
      if (!fs::exists(base)) continue;
      for (const auto& e : fs::recursive_directory_iterator(base)) {
        if (e.is_regular_file()) out[e.path().string()] = slurp(e.path());
      }
    }
    return out;
  }
};

// Runs python3 on `script` with `args`; its stdout.
inline testkit::ProcessResult python(const std::string& script, std::vector<std::string> args) {
  testkit::ProcessOptions opts;
  opts.args = {"-c", script};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.timeout_ms = 60000;
  return testkit::run_process(testkit::find_on_path("python3"), opts);
}

}  // namespace tessarin::init_test
