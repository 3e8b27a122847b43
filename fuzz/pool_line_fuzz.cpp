// Arbitrary bytes through the pool line path: classify, decode a job, and
// build what would be printed for the other kinds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "texts.hpp"
#include "pool_notices.hpp"
#include "protocol.hpp"

using namespace quenmar;

namespace {

// The text before a format string's first placeholder.
std::string head(std::string_view format) { return std::string(format.substr(0, format.find('{'))); }

// Fixed texts must match whole; those with a placeholder are matched up to it, since what follows
// varies with the job.
bool is_documented_job_error(const std::string& e) {
    return e == texts::job_without_id || e == texts::job_without_header || e == texts::job_without_target ||
           e == texts::job_without_seed || e == texts::not_hex_digit || starts_with(e, head(texts::odd_hex_length)) ||
           starts_with(e, head(texts::header_size_wrong)) || starts_with(e, head(texts::nonce_offset_wrong)) ||
           starts_with(e, head(texts::target_size_wrong)) || starts_with(e, head(texts::not_32_bytes));
}

// A console line may hold no control character but the tab, whatever the pool sent.
bool printable_line(const std::string& line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Where char is signed, a byte such as 0xc3 would be negative and count as below 0x20, so
        // accented text would be refused.
        const auto c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
        // U+0080 to U+009F are control characters that UTF-8 encodes as 0xc2 and a byte below
        // 0xa0: c2 85 is refused, c2 a0 (a no-break space) passes. The bound matters for a lone
        // 0xc2 at the end, where line[size] reads as NUL and would count as a control.
        if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xa0) return false;
    }
    return true;
}

// The length counts bytes, so 19999 is the longest line allowed.
void check_console_line(const std::string& line, const char* what) {
    fuzz_check(printable_line(line), std::string(what) + " line with a control character: " + line);
    fuzz_check(line.size() < 20000, std::string(what) + " line beyond its bound");
}

}  // namespace

// Treats the whole input as one pool line and checks what follows from the kind found. A kind with
// no branch here passes once classification returns.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const PoolLine classified = classify_pool_line(line);
    if (const auto* not_json = std::get_if<NotJson>(&classified)) {
        fuzz_check(!not_json->description.empty(), "a non-JSON line has a description");
        check_console_line(not_json_line(not_json->description), "not JSON");
        return 0;
    }
    if (const auto* message = std::get_if<JobMessage>(&classified)) {
        const Result<DecodedJob>& job = message->job;
        if (job.ok()) {
            fuzz_check(job.value().header_template.size() == 80 && job.value().share_target.size() == 32,
                       "decoded jobs have an 80-byte header and a 32-byte target");
            // The id came from the pool, so it has to survive being put into a message again; an
            // exception thrown here would end the run too.
            fuzz_check(compact_json(submit_message(job.value().job_id, 1)).size() > 0, "submit builds");
        } else {
            fuzz_check(is_documented_job_error(job.error()), "undocumented job error: " + job.error());
        }
    } else if (const auto* ack = std::get_if<Ack>(&classified)) {
        // Checked both ways: the flag without that status fails, and so does that status without
        // the flag. A missing status must mean not accepted.
        fuzz_check(ack->accepted == (ack->status && *ack->status == "accepted"), "accepted means status accepted");
        if (!ack->accepted) {
            const std::string line = rejected_ack_line(*ack);
            fuzz_check(starts_with(line, head(texts::share_rejected)), "ack line");
            check_console_line(line, "ack");
        }
    } else if (const auto* block = std::get_if<Block>(&classified)) {
        const std::string text = block_announcement(*block);
        fuzz_check(starts_with(text, head(texts::block_found)) && text.back() == '\n', "block line");
        // Takes one character off each end, since the closing newline would fail the control
        // check; a 12-byte text leaves the 10 bytes from index 1.
        check_console_line(text.substr(1, text.size() - 2), "block");
    } else if (const auto* login = std::get_if<LoginResult>(&classified)) {
        const std::string line = login_result_line(*login);
        fuzz_check(starts_with(line, head(texts::login_accepted)), "login line");
        check_console_line(line, "login");
    } else if (const auto* notice = std::get_if<PoolNotice>(&classified)) {
        const std::string line = pool_message_line(*notice);
        fuzz_check(starts_with(line, head(texts::pool_says)), "pool message line");
        check_console_line(line, "pool message");
    }
    return 0;
}
