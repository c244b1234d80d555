// Which indexed file a Rust use path names, read through the crate's module
// tree: "crate::a::b::X" is X in src/a/b.rs or src/a/b/mod.rs (or the file
// a `#[path]` on `mod b;` names), or in the file that module re-exports it
// from; a path that ends at a module names that module's file. A path that starts with another crate's name is read
// from that crate's root, when the file's own Cargo package is that crate or
// depends on it; paths written in code (qualified calls, types, constants,
// macros and attributes) resolve the same way, their first segment also
// through the file's own uses.
#pragma once

#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/relations/rust_crates.h"
#include "live_index/relations/rust_module_decls.h"
#include "live_index/version/store.h"

namespace tessarin::live_index {

// One resolver per query: it remembers what it has resolved.
class RustUsePaths {
 public:
  explicit RustUsePaths(const LiveIndex& index) : index_(index) {}

  // nullopt when the path starts neither inside the crate of `from` nor at
  // a crate that crate may name (itself from its tests, or a dependency);
  // otherwise the path of the file that holds the named item, empty when the
  // module tree leads to no indexed file. Re-exports are followed two deep.
  std::optional<std::string> resolve(std::string_view from, std::string_view use_path);

  // The same with every file on the way: the module file the path lands in,
  // then the file of each re-export followed, the holder of the item last.
  // `inline_modules`: the `mod x { ... }` blocks around the path in its file,
  // outermost first, which "self" and "super" count from.
  std::optional<std::vector<std::string>> resolve_chain(std::string_view from, std::string_view use_path,
                                                        const std::vector<std::string>& inline_modules = {});

  // Every path looked up in the index since the last call (found or not):
  // the answers since then change only when one of those files does.
  std::vector<std::string> take_probes();
  // Whether some answer met a cycle of re-exports: such an answer depends on
  // the order the paths were asked in, not on the files alone.
  bool met_cycle() const { return met_cycle_; }

 private:
  struct Cached {
    std::vector<std::string> chain;
    std::vector<std::string> probes;
    bool done = false;
  };
  void probed(const std::string& path) const;

  std::optional<std::vector<std::string>> resolve_from(std::string_view from, std::string_view use_path, int hops,
                                                       const std::vector<std::string>& inline_modules = {});
  std::vector<std::string> resolve_in(const std::string& root, std::vector<std::string> segments, int hops);
  const IndexedFile* module_file(const std::string& root, const std::vector<std::string>& segments,
                                 std::string* path) const;
  // The source root of the crate `name` as the file at `from` may name it.
  std::optional<std::string> crate_source_root(std::string_view from, std::string_view name);
  const RustCrate* crate_of(std::string_view from);

  const LiveIndex& index_;
  std::map<std::string, Cached, std::less<>> cache_;
  std::map<std::string, std::optional<RustCrate>, std::less<>> crate_by_dir_;
  // Every package's crate by the name code writes, read once.
  std::optional<std::multimap<std::string, RustCrate, std::less<>>> crates_by_name_;
  std::vector<std::string> manifests_;
  // Per module file, its `#[path]` declarations, read once.
  mutable std::map<std::string, std::vector<RustModuleDecl>, std::less<>> attribute_modules_;
  // The probes of the answer being made and of each one it waits on.
  mutable std::vector<std::vector<std::string>> probes_{1};
  bool met_cycle_ = false;
};

// Every use and written path (a qualified call, type, value or macro) of every Rust file
// in a version, resolved once: the chain of each that the module tree or a
// named crate resolves, and for each file on some chain the references whose
// chain passes through it. Paths view strings this object holds.
class ResolvedRustUses {
 public:
  struct Use {
    std::uint32_t ref = 0;  // index in the file's references: an import, a call or a type
    std::vector<std::string_view> chain;
  };
  struct Via {
    std::string_view from;  // the path atom of the file holding the use
    std::uint32_t ref = 0;
  };

  explicit ResolvedRustUses(const LiveIndex& index);
  // The same from the uses of an earlier version: only the files that
  // changed, or whose uses looked up a path that changed, are resolved again.
  ResolvedRustUses(const LiveIndex& index, const ResolvedRustUses& base);

  // The resolved uses of the file at `from`, by ascending reference index;
  // null when it has none inside its crate.
  const std::vector<Use>* uses_of(std::string_view from) const;
  // The chain of `uses`'s reference `ref`, or null when that use does not
  // start inside its crate.
  static const std::vector<std::string_view>* chain_of(const std::vector<Use>* uses, std::uint32_t ref);
  // The uses whose chain holds the file at `path`.
  const std::vector<Via>* through(std::string_view path) const;

 private:
  // What a file's uses were resolved from.
  struct Resolved {
    std::vector<Use> uses;
    std::vector<std::string> probes;  // sorted
  };
  void resolve_file(RustUsePaths& paths, const std::string& path, const IndexedFile& file);
  void keep(std::string_view from, const Resolved& old);
  void index_through();

  FileMap files_;  // the records and atoms the uses were read from
  PathAtoms atoms_;
  bool met_cycle_ = false;
  std::unordered_set<std::string> paths_;
  std::unordered_map<std::string_view, Resolved> resolved_;  // by the atom of each Rust file with uses
  std::unordered_map<std::string_view, std::vector<Use>> uses_;
  std::unordered_map<std::string_view, std::vector<Via>> through_;
};

// The version's resolved uses, built on the first call.
std::shared_ptr<const ResolvedRustUses> resolved_rust_uses(const LiveIndex& index);

}  // namespace tessarin::live_index
