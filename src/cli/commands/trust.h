// `tessarin trust project-config status|accept|revoke`: audits, records and
// withdraws trust in a project's own configuration. The only writer of the
// per-user trust store.
#pragma once

#include <string>

#include "cli/args.h"
#include "common/error.h"

namespace tessarin::cli {

// The block for standard output, or the error the entry reports.
Result<std::string> run_trust_command(const cli::TrustCommand& command);

}  // namespace tessarin::cli
