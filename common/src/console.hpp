#pragma once
// Console output. Each call writes its whole text at once and flushes, so a
// line reaches a pipe or a journal as soon as it is printed, and lines from
// different threads never mix.

#include <string>
#include <string_view>

#include "result.hpp"

namespace quenmar {

// `line` and a line break on standard output.
void print_out(std::string_view line);
// `line` and a line break on standard error.
void print_err(std::string_view line);
// `text` on standard output without a line break (progress lines that begin
// with a carriage return). A failed flush is ignored.
void print_out_partial(std::string_view text);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// the first files and sockets the program opens never take their place (a
// pool socket as descriptor 1 would receive the console). Call it first in
// main, before anything opens a descriptor. Fails with the system's text when
// /dev/null cannot be opened; the descriptors opened before stay.
Status open_closed_standard_streams();

// "<the C library's description of errnum> (os error <errnum>)".
std::string system_error_text(int errnum);

}  // namespace quenmar
