#pragma once

// One line of the engine's chat stream, decoded without building a JSON tree: the chat decodes
// one of these per generated token. Private to the engine library.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vesk::engine {

// The keys of one stream line that the chat reads; missing keys read as empty, false or 0.
struct StreamLine {
  bool has_message = false;  // `message` is an object
  std::string content, thinking, error;
  bool done = false;
  std::int64_t prompt_eval_count = 0, eval_count = 0, eval_duration = 0, total_duration = 0;
};

// Decodes one line. Other keys are skipped whatever they hold. Errors are the JSON syntax error, or
// a key of the wrong type, in the words of the record decoders ("json: cannot unmarshal number into
// field message.content of type string").
[[nodiscard]] Result<StreamLine> ParseStreamLine(std::string_view line);

namespace detail {
// The same with the general JSON parser alone, which ParseStreamLine falls back to for lines that
// its fast scanner does not take; the two must agree on every line.
[[nodiscard]] Result<StreamLine> ParseStreamLineGeneral(std::string_view line);
}  // namespace detail

}  // namespace vesk::engine
