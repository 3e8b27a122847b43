/*
 * Looks for a --help or --version request among the arguments and puts together the version text
 * from compiler macros and what the libraries report.
 */
#include "help.hpp"

#include <fmt/format.h>
#include <microhttpd.h>
#include <openssl/crypto.h>

#include "texts.hpp"
#include "version.hpp"

namespace quenmar {

namespace {

#if defined(__clang__)
constexpr const char* compiler = "clang " __clang_version__;
#else
constexpr const char* compiler = "GCC " __VERSION__;
#endif

}  // namespace

std::optional<InfoRequest> info_request(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--help") return InfoRequest::help;
        if (arg == "--version") return InfoRequest::version;
    }
    return std::nullopt;
}

std::string version_text() {
    // The macro packs three numbers as major * 10000 + minor * 100 + patch: 10203 gives 1, then
    // 102 % 100 = 2, then 3.
    const std::string fmt_version =
        fmt::format("{}.{}.{}", FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100);
    return fmt::format("{}\n{}", fmt::format(texts::version_line, miner_version()),
                       fmt::format(texts::version_build, compiler, OpenSSL_version(OPENSSL_VERSION_STRING),
                                   MHD_get_version(), fmt_version));
}

}  // namespace quenmar
