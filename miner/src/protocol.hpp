#pragma once
// The pool's wire protocol: the three messages the miner sends, the reading of
// a pool line, and the checks of a job. Pure functions; any thread may call
// them. Nothing here throws: the JSON reader's exceptions become values.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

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

// The member `key` of `object` when it is a string, else null.
const std::string* string_member(const Json& object, const char* key);

// Deeper pool values are refused as not JSON, so that printing or copying a
// value can never exhaust the stack.
inline constexpr std::size_t max_json_depth = 128;

enum class PoolMessageKind { job, ack, block, login_result, error, pool_suspended };

struct BlankLine {};
struct NotJson {
    std::string description;  // the JSON reader's description of the fault
};
struct IgnoredLine {};
struct PoolMessage {
    PoolMessageKind kind;
    Json object;
};
using PoolLine = std::variant<BlankLine, NotJson, IgnoredLine, PoolMessage>;

// One pool line without its line feed, valid UTF-8. Unicode whitespace at both
// ends is dropped; then it must be exactly one JSON value (a byte-order mark
// in front is not JSON). Objects whose "type"
// is one of the six kinds the miner acts on are messages; other values are ignored.
PoolLine classify_pool_line(std::string_view line);

inline constexpr std::size_t header_size = 80;
inline constexpr std::size_t nonce_offset = 76;
using Header = std::array<std::uint8_t, header_size>;
using Target = std::array<std::uint8_t, 32>;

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

}  // namespace quenmar
