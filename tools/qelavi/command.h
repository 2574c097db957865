// How a command describes itself to the command line: its name, its help
// line, a table of its options bound to the fields they fill, and what runs
// once they are read. main.cc turns each table into the parser's options;
// a command's own file never sees the parser.
#ifndef QELAVI_COMMAND_H_
#define QELAVI_COMMAND_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qelavi::cli {

// The field an option fills; a flag without a field is accepted and ignored.
using Field = std::variant<std::monostate, bool*, int*, double*, std::int64_t*, std::uint32_t*,
                           std::uint64_t*, std::string*, std::vector<std::string>*>;

// What a value must be. The messages name the allowed range in plain
// numbers ("a whole number from 1 to 100"); kIntRange and kSizeRange are the
// parser's own range checks, with its own messages.
struct Check {
  enum Kind { kNone, kBetween, kWhole, kAbove, kIntRange, kSizeRange, kOneOf };
  Kind kind = kNone;
  double lo = 0, hi = 0;
  std::vector<std::string> members;  // kOneOf
};
inline constexpr double kNoLimit = std::numeric_limits<double>::infinity();
inline Check Between(double lo, double hi) { return {Check::kBetween, lo, hi, {}}; }
inline Check Whole(double lo, double hi) { return {Check::kWhole, lo, hi, {}}; }
inline Check Above(double lo) { return {Check::kAbove, lo, kNoLimit, {}}; }
inline Check IntRange(int lo, int hi) { return {Check::kIntRange, double(lo), double(hi), {}}; }
inline Check SizeRange(std::uint64_t lo, std::uint64_t hi) {
  return {Check::kSizeRange, double(lo), double(hi), {}};
}
inline Check OneOf(std::vector<std::string> members) {
  return {Check::kOneOf, 0, 0, std::move(members)};
}

// One option: names as the parser takes them ("-d,--duration", or "OUT" for
// a positional argument); a bool field (or none) makes a flag. The rest is
// added on: Option(...).Check(Above(0)).Required().
struct Option {
  Option(std::string names, Field field, std::string help)
      : names(std::move(names)), field(field), help(std::move(help)) {}
  Option Check(cli::Check c) && {
    check = std::move(c);
    return std::move(*this);
  }
  Option Required() && {
    required = true;
    return std::move(*this);
  }
  // Not together with the option of the command that one of `names` names.
  Option Excludes(std::string other) && {
    excludes = std::move(other);
    return std::move(*this);
  }
  // Accepted, left out of the help.
  Option Hidden() && {
    hidden = true;
    return std::move(*this);
  }
  // *flag is set to whether the option was on the command line.
  Option Given(bool* flag) && {
    given = flag;
    return std::move(*this);
  }

  std::string names;
  Field field;
  std::string help;
  cli::Check check;
  bool required = false;
  std::string excludes;
  bool hidden = false;
  bool* given = nullptr;
};

struct Command {
  std::string name;
  std::string help;
  std::vector<Option> options;
  // Runs after the options are read; `self` is the path the tool was
  // started by.
  std::function<int(const std::string& self)> run;
};

}  // namespace qelavi::cli

#endif  // QELAVI_COMMAND_H_
