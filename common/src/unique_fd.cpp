#include "unique_fd.hpp"

#include <unistd.h>

namespace quenmar {

void UniqueFd::reset(int fd) noexcept {
    // close() frees the number even when it reports an error: never retried.
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
}

}  // namespace quenmar
