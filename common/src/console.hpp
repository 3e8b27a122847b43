#pragma once
// Console output. A caller never waits for the console: each text is queued
// whole and the console's own thread writes it, so a terminal held with
// Ctrl-S or a pipe nobody drains cannot hold up the pool, the workers or the
// status endpoint. (Only when the system refuses the console its thread does
// each caller write its own text, whole, as it comes.) One queue for both streams: lines written by one thread
// come out in the order it wrote them, whichever stream each is on, and lines
// from different threads never mix.
//
// While the console does not drain, at most a bound of text waits (see
// console.cpp); what comes past it is dropped and counted, and once the
// console has taken everything that waited, one line on standard output says
// how many lines were lost: "[console] <n> righe perse: la console non leggeva".

#include <string>
#include <string_view>

#include "result.hpp"

namespace quenmar {

// `line` and a line break on standard output. Any thread.
void print_out(std::string_view line);
// `line` and a line break on standard error. Any thread.
void print_err(std::string_view line);
// `text` on standard output without a line break (progress lines that begin
// with a carriage return). Any thread.
void print_out_partial(std::string_view text);

// Waits until everything queued so far is written, for a program about to
// end: a console that takes nothing for a second, or five seconds in all,
// ends the wait, so a stalled console never keeps a dying program alive.
// Any thread; returns at once when nothing waits.
void flush_console();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// the first files and sockets the program opens never take their place (a
// pool socket as descriptor 1 would receive the console). Call it first in
// main, before anything opens a descriptor. Fails with the system's text when
// /dev/null cannot be opened; the descriptors opened before stay.
Status open_closed_standard_streams();

// "<the C library's description of errnum> (os error <errnum>)".
std::string system_error_text(int errnum);

}  // namespace quenmar
