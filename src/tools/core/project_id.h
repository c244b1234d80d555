// The id of a project: "project-" and the SHA-256 of its canonical root's
// bytes as the platform keys them (case-folded only where the file system
// ignores case). The daemon's registry and the health answers' runtime
// identity both name a project by it, so that the two agree.
#pragma once

#include <filesystem>
#include <string>

namespace tessarin::tools {

std::string project_id_for_root(const std::filesystem::path& canonical_root);

}  // namespace tessarin::tools
