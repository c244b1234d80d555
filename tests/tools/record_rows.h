// Table rows for the input-record tests: an MCP arguments text and the
// reader's answer ("ok" or the full error).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/input_record.h"

namespace tessarin::tools::record_rows {

// MCP arguments keep the order the client gave, as ordered documents do.
template <typename R>
std::string read_args(const char* text) {
  auto args = nlohmann::ordered_json::parse(text);
  auto r = record::input::read_record_json<R>(&args);
  return r.ok() ? "ok" : r.error().full();
}

struct Row {
  const char* in;
  const char* want;
};

template <typename R>
void check_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) EXPECT_EQ(read_args<R>(row.in), row.want) << R::spec().name() << " " << row.in;
}

}  // namespace tessarin::tools::record_rows
