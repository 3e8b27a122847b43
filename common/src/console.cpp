#include "console.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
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

Status open_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: `fd` itself, as every lower one is open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) return Error{system_error_text(errno)};
    }
    return ok_status();
}

std::string system_error_text(int errnum) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not be in buffer.
    const char* description = strerror_r(errnum, buffer, sizeof buffer);
    return fmt::format(texts::system_error, description, errnum);
}

}  // namespace quenmar
