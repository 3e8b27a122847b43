#include "console.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "texts.hpp"

namespace quenmar {

namespace {

// A line that cannot be written (its reader went away) is dropped; the
// stream's error is cleared so that nothing sticks to the next line.
void write_whole(std::FILE* stream, std::string_view text) {
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
    if (std::fflush(stream) != 0 || written != text.size()) std::clearerr(stream);
}

}  // namespace

void print_out(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_whole(stdout, text);
}

void print_err(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_whole(stderr, text);
}

void print_out_partial(std::string_view text) { write_whole(stdout, text); }

std::string system_error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not be in buffer.
    const char* description = strerror_r(errnum, buffer, sizeof buffer);
    return fmt::format(texts::system_error, description, errnum);
}

}  // namespace quenmar
