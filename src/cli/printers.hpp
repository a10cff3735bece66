// How the client shows the daemon's answers: one printer per kind of answer,
// each command naming the one for its method. A printer writes the data of a
// success answer on standard output and returns the exit status, or nullopt,
// printing nothing, when the data is not of its kind.
#pragma once

#include <optional>

#include "json/value.hpp"

namespace qavix::cli {

using Printer = std::optional<int> (*)(const json::Value& data);

std::optional<int> print_session(const json::Value& data);     // status: active, remaining
std::optional<int> print_names(const json::Value& data);       // list: names
std::optional<int> print_run_output(const json::Value& data);  // run: output; the status is its exit code
std::optional<int> print_unlocked(const json::Value& data);    // count: "Unlocked (N secrets)"
std::optional<int> print_extended(const json::Value& data);    // extend: remaining
std::optional<int> print_wa_state(const json::Value& data);    // check_wa_state
std::optional<int> print_value(const json::Value& data);       // value
// Data of any kind, as pretty JSON with sorted members.
std::optional<int> print_data(const json::Value& data);
// Data of a kind its command does not expect: the printer its members
// suggest, tried in the order above.
std::optional<int> print_any(const json::Value& data);

// "Error: ..." on standard error; status 1.
int print_failure(const json::Value& response);

// An answer as its command shows it: a failure as above, "OK" for a success
// without data, the data with `printer`, or with print_any when not of its kind.
int print_answer(const json::Value& response, Printer printer);

}  // namespace qavix::cli
