// The outcome class of one tool answer, as the usage records and the tools'
// status envelope both carry it. The codes are stored: never renumber.
#pragma once

#include <cstdint>

namespace tessarin::analytics {

enum class OutcomeClass : std::uint8_t {
  Found = 0,
  NotFound = 1,
  Ambiguous = 2,
  InvalidRequest = 3,
  EmptyResult = 4,
  InternalFailure = 5,
};

// True for invalid_request and internal_failure.
inline bool is_error_class(OutcomeClass c) {
  return c == OutcomeClass::InvalidRequest || c == OutcomeClass::InternalFailure;
}

}  // namespace tessarin::analytics
