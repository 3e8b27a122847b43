#pragma once
// The pool's wire protocol: the three messages the miner sends, the reading of
// a pool line, and the checks of a job. Pure functions; any thread may call
// them. Nothing here throws: the JSON reader's exceptions become values.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "job.hpp"
#include "lib.hpp"
#include "result.hpp"

namespace quenmar {

using Json = nlohmann::json;

// {"method":"login","params":{"address":...,"worker":...}}
Json login_message(const std::string& address, const std::string& worker);
// {"method":"submit","params":{"job_id":...,"nonce":"<8 lowercase hex digits>"}}
Json submit_message(const std::string& job_id, std::uint32_t nonce);
// {"method":"stat","params":{"accettati":...,"hashrate":...,"inviati":...}}
Json stat_message(std::uint64_t accepted, std::uint64_t hashrate, std::uint64_t sent);

// The nonce's value as exactly 8 lowercase hexadecimal digits, most significant first.
std::string nonce_text(std::uint32_t nonce);

// Compact JSON: members in ascending byte order of their keys; only the quote,
// the backslash and control bytes escaped (\b \t \n \f \r, else \u00xx);
// everything else, the slash, DEL and non-ASCII text included, unchanged.
std::string compact_json(const Json& value);

// Deeper pool values are refused as not JSON, so that printing or copying a
// value can never exhaust the stack.
inline constexpr std::size_t max_json_depth = 128;

struct DecodedJob {
    std::string job_id;
    Header header_template;
    Target share_target;
    std::int64_t height;  // -1 when absent or not an integer within 64 bits signed
    Bytes seed;           // the RandomX key
    bool clean_jobs;
};

// Checks a "job" object in a fixed order; the first failure gives the reason:
// "job senza job_id", "job senza header_template", a hex codec error,
// "header di N byte invece di 80", "la pool dichiara nonce_offset=N, questo
// miner assume 76", "job senza share_target", "share_target di N byte invece
// di 32", "job senza seed".
Result<DecodedJob> decode_job(const Json& object);

// The pool's messages as values. Texts are the pool's own, not yet made
// printable; a member that is missing or of another kind is nullopt.
struct BlankLine {};
struct NotJson {
    std::string description;  // the JSON reader's description of the fault
};
struct IgnoredLine {};
struct JobMessage {
    Result<DecodedJob> job;  // the job, or why decode_job refused it
};
struct Ack {
    bool accepted;                       // "status" is the string "accepted"
    std::optional<std::string> status;   // "status" when a string
    std::optional<std::string> reason;   // "reason" when a string
};
struct Block {
    std::optional<std::string> height_json;  // "height" as compact JSON, whatever its kind
    std::optional<std::string> status;       // "status" when a string
};
struct LoginResult {
    std::optional<std::string> extranonce_json;  // "extranonce" as compact JSON, whatever its kind
};
// An "error" or "pool_suspended" message.
struct PoolNotice {
    std::string text;  // "message" when a string, else the whole message as compact JSON
};
using PoolLine =
    std::variant<BlankLine, NotJson, IgnoredLine, JobMessage, Ack, Block, LoginResult, PoolNotice>;

// One pool line without its line feed, valid UTF-8. Unicode whitespace at both
// ends is dropped; then it must be exactly one JSON value (a byte-order mark
// in front is not JSON). Objects whose "type" is one of the six kinds the
// miner acts on are decoded into their value, the last of duplicate keys
// counting; other values are ignored.
PoolLine classify_pool_line(std::string_view line);

}  // namespace quenmar
