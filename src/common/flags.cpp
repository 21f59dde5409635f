/*
 * Parses command-line options into variables the caller registered. String, Int and Bool each
 * record a Flag holding the variable's address, its kind and its current value as text, and abort
 * the program on a duplicate name. Parse walks the arguments in order, converts each value through
 * Flag::Set (parseInt or parseBool), records each name that was set, and keeps the arguments after
 * the options. On a failure or a help request it prints through the usage callback or
 * PrintDefaults.
 */
#include "common/flags.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/text.h"

namespace vesk {

namespace {

constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// Setting this bit lowercases an ASCII letter and leaves digits unchanged, since they already
// carry it; callers compare the result only against letter and digit ranges.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits, or follow a base prefix, as in 1_000 and 0x_ff.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  std::size_t i = 0;
  bool hex = false;
  // The prefix counts as a digit, so 0x_ff passes; a to f count as digits only in hex, and any
  // other character sets the state to '!'.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      // This rejects a leading underscore and doubled ones: in 1__0 the second underscore follows
      // '_' and fails.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore fails as well, as in 1_x.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in 1_, is refused.
  return saw != '_';
}

// A signed 64-bit integer with its base taken from its prefix (0x, 0o, 0b, a leading 0 for octal,
// else decimal). Returns the error text on failure.
std::optional<const char*> parseInt(std::string_view text, std::int64_t& out) {
  std::string_view s = text;
  if (s.empty()) return kParseError;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return kParseError;
  }
  unsigned base = 10;
  // A 0 without a full prefix means octal: "0" leaves nothing to read and yields 0, "017" yields
  // 15, and "0x" is too short for the hex branch, so its x fails as an octal digit.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The magnitude may reach 2^63 only when negative, so -9223372036854775808 parses while
  // 9223372036854775808 is out of range.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max();
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return kParseError;
    }
    if (digit >= base) return kParseError;
    // This check runs before multiplying, so n never wraps: in base 10 with limit 2^63-1, n =
    // 922337203685477580 accepts a digit up to 7 and refuses 8.
    if (n > (limit - digit) / base) return kRangeError;
    n = n * base + digit;
  }
  // Underscores are skipped during conversion; their placement is checked against the whole text
  // so that the sign and prefix are seen.
  if (underscores && !underscoresOK(text)) return kParseError;
  // Subtracting from 0 in unsigned arithmetic and then converting gives the negative value,
  // including the minimum when n is 2^63.
  out = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
  return std::nullopt;
}

// Only these twelve spellings are accepted; "yes", "TRUE " or an empty value fail.
std::optional<bool> parseBool(std::string_view s) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == yes) return true;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == no) return false;
  }
  return std::nullopt;
}

}  // namespace

struct FlagSet::Flag {
  enum class Kind { kString, kInt, kBool };
  std::string name;
  std::string usage;
  Kind kind;
  void* target;
  std::string default_text;  // as the value read when registered

  // Stores the value; on failure returns the reason ("parse error", "value out of range").
  std::optional<const char*> Set(std::string_view value) const {
    switch (kind) {
      case Kind::kString:
        *static_cast<std::string*>(target) = std::string(value);
        return std::nullopt;
      case Kind::kInt: {
        std::int64_t n = 0;
        if (auto error = parseInt(value, n)) return error;
        *static_cast<std::int64_t*>(target) = n;
        return std::nullopt;
      }
      case Kind::kBool: {
        auto b = parseBool(value);
        if (!b) return kParseError;
        *static_cast<bool*>(target) = *b;
        return std::nullopt;
      }
    }
    // Reached only for a kind outside the enum.
    return kParseError;
  }

  // Compares against the text recorded at registration, so PrintDefaults leaves out a default that
  // equals the type's zero value: an empty string, 0 or false.
  bool IsZeroDefault() const {
    switch (kind) {
      case Kind::kString:
        return default_text.empty();
      case Kind::kInt:
        return default_text == "0";
      case Kind::kBool:
        return default_text == "false";
    }
    return true;
  }
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

namespace {

// Registering one name twice is a programming error, caught the first time the program runs.
template <class Flags>
void checkNew(const Flags& flags, const std::string& set, const std::string& name) {
  bool taken = std::any_of(flags.begin(), flags.end(), [&](const auto& f) { return f->name == name; });
  if (!taken) return;
  if (set.empty()) {
    std::fprintf(stderr, "flag redefined: %s\n", name.c_str());
  } else {
    std::fprintf(stderr, "%s flag redefined: %s\n", set.c_str(), name.c_str());
  }
  std::abort();
}

}  // namespace

void FlagSet::String(std::string name, std::string* value, std::string usage) {
  checkNew(flags_, name_, name);
  // The default text is the variable's value now, before any parse can change it.
  flags_.push_back(
      std::make_shared<Flag>(Flag{std::move(name), std::move(usage), Flag::Kind::kString, value, *value}));
}

void FlagSet::Int(std::string name, std::int64_t* value, std::string usage) {
  checkNew(flags_, name_, name);
  flags_.push_back(std::make_shared<Flag>(
      Flag{std::move(name), std::move(usage), Flag::Kind::kInt, value, std::to_string(*value)}));
}

void FlagSet::Bool(std::string name, bool* value, std::string usage) {
  checkNew(flags_, name_, name);
  flags_.push_back(std::make_shared<Flag>(
      Flag{std::move(name), std::move(usage), Flag::Kind::kBool, value, *value ? "true" : "false"}));
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  // Messages go to the stream set with SetOutput, otherwise to standard error.
  std::FILE* out = out_ != nullptr ? out_ : stderr;
  auto usage = [&] {
    if (usage_) {
      usage_();
    } else {
      PrintDefaults();
    }
  };
  auto fail = [&](const std::string& message) {
    std::fprintf(out, "%s\n", message.c_str());
    usage();
    return Outcome::kError;
  };

  std::size_t next = 0;
  // Every return calls this, so Args() holds the arguments from wherever parsing stopped, even
  // after a failure.
  auto finish = [&](std::size_t from) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  };
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" or any word without a leading dash ends the options and stays in Args().
    if (arg.size() < 2 || arg[0] != '-') break;  // includes a lone "-"
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Forms such as ---x or --=x fail as bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish(next);
      return fail("bad flag syntax: " + arg);
    }
    ++next;
    std::optional<std::string_view> value;
    // The search starts at 1 because a leading = was rejected above; -n=5 splits into name n and
    // value 5, and -s= gives an empty value.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    auto it = std::find_if(flags_.begin(), flags_.end(), [&](const auto& f) { return f->name == name; });
    if (it == flags_.end()) {
      finish(next);
      // help and h ask for usage only when no flag of that name is registered, because a
      // registered one would have matched above.
      if (name == "help" || name == "h") {
        usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    const Flag& flag = **it;
    if (flag.kind == Flag::Kind::kBool) {
      // A switch never takes the next argument, only "=value".
      if (value && flag.Set(*value)) {
        finish(next);
        return fail("invalid boolean value " + Quote(*value) + " for -" + std::string(name) + ": " +
                    kParseError);
      }
      // A bare switch sets true; the result is ignored because "true" always parses.
      if (!value) static_cast<void>(flag.Set("true"));
    } else {
      // The next argument is taken whatever it looks like, so -name -x sets name to "-x".
      if (!value && next < args.size()) value = args[next++];
      if (!value) {
        finish(next);
        return fail("flag needs an argument: -" + std::string(name));
      }
      if (auto error = flag.Set(*value)) {
        finish(next);
        return fail("invalid value " + Quote(*value) + " for flag -" + std::string(name) + ": " + *error);
      }
    }
    // Each name is recorded once, at its first setting, even when it is given several times.
    if (std::find(visited_.begin(), visited_.end(), flag.name) == visited_.end())
      visited_.push_back(flag.name);
  }
  finish(next);
  return Outcome::kOk;
}

// Parse has already printed the message or the usage; this only picks the exit status, 0 for help
// and 2 for an error.
void FlagSet::ParseOrExit(std::span<const std::string> args) {
  switch (Parse(args)) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      std::exit(0);
    case Outcome::kError:
      std::exit(2);
  }
}

void FlagSet::PrintDefaults() const {
  std::string text = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  // The listing is ordered by name, not by registration order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A `quoted` word in the help text names the value; otherwise the kind does.
    std::string usage = f->usage;
    std::string value_name;
    // Only the first backquoted pair counts: the usage "listen on `addr`" prints as "-listen addr"
    // with the help text "listen on addr".
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
      }
    }
    // The kind supplies the value name only when the usage had no backquoted pair; a switch shows
    // none.
    if (value_name.empty() && usage == f->usage) {
      value_name = f->kind == Flag::Kind::kString ? "string" : f->kind == Flag::Kind::kInt ? "int" : "";
    }
    if (!value_name.empty()) line += " " + value_name;
    // One-letter switches keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        // Each newline in the usage continues under the same indent.
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    if (!f->IsZeroDefault()) {
      // String defaults are quoted so that spaces and empty parts stay visible.
      line +=
          " (default " + (f->kind == Flag::Kind::kString ? Quote(f->default_text) : f->default_text) + ")";
    }
    text += line;
    text.push_back('\n');
  }
  std::fputs(text.c_str(), out_ != nullptr ? out_ : stderr);
}

}  // namespace vesk
