#pragma once
// Console output. Each call writes its whole text at once and flushes, so a
// line reaches a pipe or a journal as soon as it is printed, and lines from
// different threads never mix.

#include <string>
#include <string_view>

namespace quenmar {

// `line` and a line break on standard output.
void print_out(std::string_view line);
// `line` and a line break on standard error.
void print_err(std::string_view line);
// `text` on standard output without a line break (progress lines that begin
// with a carriage return). A failed flush is ignored.
void print_out_partial(std::string_view text);

// "<the C library's description of errnum> (os error <errnum>)".
std::string system_error_text(int errnum);

}  // namespace quenmar
