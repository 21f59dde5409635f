#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// A named option set with the conventions of the command line: one or two dashes, the value after
// "=" or as the next argument, parsing stops at the first non-option or after a lone "--".
// Switches take no next argument ("-v=false" works). -h/-help/--h/--help ask for usage.
class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Registration. The pointer must outlive Parse; the default is what the variable holds now.
  void String(std::string name, std::string* value, std::string usage);
  void Int(std::string name, std::int64_t* value, std::string usage);
  void Bool(std::string name, bool* value, std::string usage);

  // Replaces the default listing printed on a help request or a parse error.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Where messages and the default listing go; standard error unless set.
  void SetOutput(std::FILE* out) { out_ = out; }

  enum class Outcome { kOk, kHelp, kError };
  // On kHelp the usage was printed; on kError the one-line message and the usage were printed.
  // Exit-on-error callers exit 0 and 2 respectively (see ParseOrExit).
  Outcome Parse(std::span<const std::string> args);
  // Parse, then std::exit(0) on a help request and std::exit(2) on an error.
  void ParseOrExit(std::span<const std::string> args);

  const std::vector<std::string>& Args() const { return rest_; }
  // Names of the options set on the command line, in the order they were set.
  const std::vector<std::string>& Visited() const { return visited_; }
  // The standard listing: "Usage of NAME:" and every option in name order.
  void PrintDefaults() const;
  const std::string& Name() const { return name_; }

 private:
  struct Flag;
  std::string name_;
  std::vector<std::shared_ptr<Flag>> flags_;
  std::function<void()> usage_;
  std::FILE* out_ = nullptr;
  std::vector<std::string> rest_;
  std::vector<std::string> visited_;
};

}  // namespace vesk
