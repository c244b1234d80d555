// A small Rust project for explore: error handling with Result and anyhow,
// a trait with two implementations, manifests with dependencies, and the
// noisy paths (vendor, generated, tests, docs, the engine's own folder).
#pragma once

#include <map>
#include <string>

namespace tessarin::tools {

// Supplies the repository that explore's tests run against, as a map from relative path to file
// text. The same words recur in ordinary source, vendored, generated, test and documentation
// files, so a filter that lets one group through shows up in the answer. Recorded answers and line
// numbers follow from these texts: inserting a line in src/lib.rs shifts the number of each code
// line below it, and a new use of "error" can change rankings.
inline std::map<std::string, std::string> explore_fixture() {
  // The map is built afresh on each call, so a test may alter its copy without touching another's.
  // The comment in src/lib.rs holds the searched word catch on purpose in a place that is not
  // code, and open_store is defined in one file and called from others.
  return {
      {"Cargo.toml",
       "[package]\nname = \"demo\"\n\n[dependencies]\nanyhow = \"1\"\nthiserror = \"1\"\n"
       "My-Lib = { version = \"0.1\", features = [\"x\"] }\n\n[dev-dependencies]\nproptest = \"1\"\n"},
      {"web/package.json", "{\n  \"name\": \"web\",\n  \"dependencies\": {\n    \"left-pad\": \"1\"\n  }\n}\n"},
      {"src/lib.rs",
       "use anyhow::Result;\nuse thiserror::Error;\n\npub trait Store {\n    fn load(&self) -> Result<String>;\n}\n\n"
       "pub struct DiskStore;\npub struct MemStore;\n\nimpl Store for DiskStore {\n"
       "    fn load(&self) -> Result<String> {\n        let text = std::fs::read_to_string(\"x\")?;\n"
       "        Ok(text)\n    }\n}\n\nimpl Store for MemStore {\n    fn load(&self) -> Result<String> {\n"
       "        Err(anyhow::anyhow!(\"empty\"))\n    }\n}\n\n#[derive(Error, Debug)]\npub enum StoreError {\n"
       "    #[error(\"missing\")]\n    Missing,\n}\n\npub fn open_store(name: &str) -> Result<Box<dyn Store>> {\n"
       "    if name.is_empty() {\n        return Err(anyhow::anyhow!(\"no name\"));\n    }\n"
       "    // catch the empty case above\n    Ok(Box::new(MemStore))\n}\n"},
      {"src/frecency.rs",
       "pub struct FrecencyStore {\n    score: f64,\n}\n\nimpl FrecencyStore {\n"
       "    pub fn decay(&mut self, factor: f64) {\n        self.score *= factor;\n    }\n}\n\n"
       "pub fn apply_decay(store: &mut FrecencyStore) {\n    store.decay(0.5);\n}\n"},
      {"src/main.rs",
       "use demo::open_store;\n\nfn main() {\n    let store = open_store(\"main\").unwrap();\n"
       "    let _ = store.load().expect(\"load\");\n}\n"},
      {"vendor/dep/lib.rs", "pub fn vendored_error() -> Result<(), String> {\n    return Err(\"v\".into());\n}\n"},
      {"src/api.generated.rs", "pub fn generated_error() -> Result<(), ()> {\n    return Err(());\n}\n"},
      {"tests/store_test.rs", "#[test]\nfn loads() {\n    demo::open_store(\"t\").unwrap();\n}\n"},
      {"docs/errors.md", "# Errors\n\nUse `return Err(...)` and catch nothing.\n"},
      {"src/protocol/explore/table.cpp", "int error_table() {\n  try { return 0; } catch (...) { return 1; }\n}\n"},
  };
}

}  // namespace tessarin::tools
