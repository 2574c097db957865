// qelavi: record, inspect, verify, follow and repair recordings made with the
// QelEditAVI library. The one file that sees the command-line parser: it
// turns each command's table (command.h) into the parser's options and runs
// the command that was asked for.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "command.h"
#include "support/messages.h"
#include "tool.h"

using namespace qelavi;

namespace {

using cli::kNoLimit;

// Numbers in messages as a person writes them: 0.1, 1000, 192000.
std::string Plain(double v) {
  // %g drops trailing zeros, and ten digits instead of its usual six keep a value such as 1234567
  // out of exponent form.
  char b[32];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

// An exclusive lower bound is tested first and its text names no upper bound, so it suits only
// ranges that are open above. Whole numbers from 1 to 100 give "a whole number from 1 to 100".
std::string Allowed(double lo, double hi, bool whole, bool aboveLo) {
  std::string kind = whole ? "a whole number" : "a number";
  if (aboveLo) return kind + " above " + Plain(lo);
  if (std::isinf(hi)) return kind + " of " + Plain(lo) + " or more";
  return kind + " from " + Plain(lo) + " to " + Plain(hi);
}

// A range check whose message names the allowed range in plain numbers.
CLI::Validator Range(double lo, double hi, bool whole, bool aboveLo) {
  const std::string allowed = Allowed(lo, hi, whole, aboveLo);
  // The function returns an empty text to accept a value and a message to refuse it. It captures
  // by copy because the validator is used after Range has returned. The second argument is the
  // short form of the range that the help shows.
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        const char* s = text.c_str();
        char* end = nullptr;
        errno = 0;
        double v = std::strtod(s, &end);
        // The entire text must be a number: end != s refuses an empty one, *end == 0 refuses "5x",
        // isfinite refuses "inf" and "nan", and errno refuses "1e999", which overflows.
        bool number = end != s && *end == 0 && std::isfinite(v) && errno == 0;
        // A whole number may be written with a fraction of zero: 2.0 passes and 2.5 does not.
        if (!number || (whole && v != std::floor(v)))
          return "'" + text + "' is not " + (whole ? "a whole number" : "a number") + "; give " +
                 allowed;
        if ((aboveLo ? v <= lo : v < lo) || v > hi) return text + " is out of range; give " + allowed;
        return "";
      },
      aboveLo ? "above " + Plain(lo)
      : std::isinf(hi) ? Plain(lo) + " or more" : Plain(lo) + " to " + Plain(hi));
}
CLI::Validator Between(double lo, double hi) { return Range(lo, hi, false, false); }
CLI::Validator Whole(double lo, double hi) { return Range(lo, hi, true, false); }
CLI::Validator Above(double lo) { return Range(lo, kNoLimit, false, true); }


// The commands, in the order the help lists them.
using CommandTable = cli::Command (*)();
constexpr CommandTable kCommands[] = {
    RecordCommand, InfoCommand,   VerifyCommand, FollowCommand,   SnapshotCommand,
    ExportCommand, RepairCommand, WavCommand,    ServeCommand,    DemoCommand,
    RecorderCommand, StatusCommand, CamerasCommand, CatalogCommand,
};

// Turns the parser-free description of a check into a CLI11 validator. The first three kinds use
// the plain-number messages above, and the rest use the library's own checks.
CLI::Validator Validator(const cli::Check& c) {
  switch (c.kind) {
    case cli::Check::kBetween: return Between(c.lo, c.hi);
    case cli::Check::kWhole: return Whole(c.lo, c.hi);
    case cli::Check::kAbove: return Above(c.lo);
    case cli::Check::kIntRange:
      // The limits are stored as doubles; the casts select the type that CLI::Range parses, so a
      // fraction is refused.
      return CLI::Range(static_cast<int>(c.lo), static_cast<int>(c.hi));
    case cli::Check::kSizeRange:
      return CLI::Range(static_cast<std::uint64_t>(c.lo), static_cast<std::uint64_t>(c.hi));
    case cli::Check::kOneOf: return CLI::IsMember(c.members);
    case cli::Check::kNone: break;
  }
  return CLI::Validator();
}

// Joins several lambdas into one callable for std::visit. The using line brings all their call
// operators into one overload set.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The options a command was given on the command line, to tell it after
// the parse.
struct Given {
  // Both pointers are borrowed: the option belongs to the app, and the flag to the options object
  // of its command.
  CLI::Option* option;
  bool* given;
};

CLI::App* AddCommand(CLI::App& app, const cli::Command& command, std::vector<Given>* givens) {
  CLI::App* sub = app.add_subcommand(command.name, command.help);
  for (const cli::Option& o : command.options) {
    // The type of the field picks the kind of option. The bool overload wins over the generic one,
    // so a bool becomes a flag without a value, while any other type takes a value that is
    // converted to it.
    CLI::Option* opt = std::visit(
        Overload{[&](std::monostate) { return sub->add_flag(o.names, o.help); },
                 [&](bool* field) { return sub->add_flag(o.names, *field, o.help); },
                 [&](auto* field) { return sub->add_option(o.names, *field, o.help); }},
        o.field);
    if (o.check.kind != cli::Check::kNone) opt->check(Validator(o.check));
    if (o.required) opt->required();
    // get_option throws for a name it does not know, so an option must come after the one it
    // excludes in the command's table.
    if (!o.excludes.empty()) opt->excludes(sub->get_option(o.excludes));
    // CLI11 leaves options with an empty group out of the help, but still accepts them.
    if (o.hidden) opt->group("");
    if (o.given) givens->push_back({opt, o.given});
  }
  return sub;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qelavi - record, inspect, verify, follow and repair multi-camera AVI "
               "recordings.\nRun 'qelavi COMMAND --help' for the options of a command."};
  app.name("qelavi");
  app.require_subcommand(1);
  app.set_version_flag("--version", "qelavi 2.0.0");

  std::vector<cli::Command> commands;
  std::vector<CLI::App*> subs;
  std::vector<Given> givens;
  // commands and subs grow together, so one index finds both the parsed subcommand and its run
  // function. The commands must outlive the parse, as they keep the option fields alive.
  for (CommandTable table : kCommands) {
    commands.push_back(table());
    subs.push_back(AddCommand(app, commands.back(), &givens));
  }

  // Looked up before the parse, so that a mistyped command gets a message of its own and a later
  // parse error can name the command it belongs to.
  bool known = false;
  for (CLI::App* sub : subs)
    if (argc > 1 && sub->get_name() == argv[1]) known = true;
  if (argc > 1 && argv[1][0] != '-' && !known) {
    Error(std::string("unknown command '") + argv[1] + "' (see qelavi --help)");
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports help and version by throwing too, with exit code 0; app.exit prints the text.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::string msg = e.what();
    // An error is printed as one line, so line ends within the message become spaces.
    for (char& c : msg)
      if (c == '\n') c = ' ';
    if (known) msg = std::string(argv[1]) + ": " + msg;
    Error(msg);
    return kExitUsage;
  }
  // The parser must have run first. count() tells an option that was typed from one that merely
  // kept its default.
  for (const Given& g : givens) *g.given = g.option->count() > 0;

  try {
    // The function returns from inside the try, so whatever a command throws ends in one of the
    // handlers below.
    for (std::size_t i = 0; i < subs.size(); ++i)
      if (subs[i]->parsed()) return commands[i].run(argv[0]);
  } catch (const std::bad_alloc&) {
    // Output already printed is flushed first, so that it comes before the error. bad_alloc has to
    // be caught ahead of std::exception, its base class.
    std::fflush(stdout);
    Error(std::string(argv[1]) + ": out of memory");
    return kExitFail;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    Error(std::string(argv[1]) + ": " + e.what());
    return kExitFail;
  }
  return kExitUsage;
}
