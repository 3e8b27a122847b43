/*
 * Turns outgoing messages into JSON values and incoming pool lines into typed ones, holding no
 * state between calls. A line passes through classify_pool_line, which trims it, refuses what must
 * not reach the parser, parses it and looks up its "type"; decode_message then builds the matching
 * PoolLine alternative, calling decode_job for jobs. The small readers treat a member of the wrong
 * kind like a missing one, so the callers decide whether that is an error or a default. A refused
 * job still travels as a JobMessage, with the reason inside, and is not confused with a line that
 * is not JSON.
 */
#include "protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "json_nesting.hpp"
#include "texts.hpp"
#include "utf8.hpp"

namespace quenmar {

// The JSON library makes an object from a braced list only when each element is a pair whose first
// item is a string; otherwise it makes an array. Keep that shape when adding members.
Json login_message(const std::string& address, const std::string& worker) {
    return Json{{"method", "login"}, {"params", Json{{"address", address}, {"worker", worker}}}};
}

Json submit_message(const std::string& job_id, std::uint32_t nonce) {
    return Json{{"method", "submit"}, {"params", Json{{"job_id", job_id}, {"nonce", nonce_text(nonce)}}}};
}

Json stat_message(std::uint64_t accepted, std::uint64_t hashrate, std::uint64_t sent) {
    return Json{{"method", "stat"},
                {"params", Json{{"accettati", accepted}, {"hashrate", hashrate}, {"inviati", sent}}}};
}

// Zero padding keeps the width fixed: 255 gives "000000ff". The digits show the number's value,
// whatever the byte order in memory.
std::string nonce_text(std::uint32_t nonce) { return fmt::format("{:08x}", nonce); }

// Indent -1 puts the whole value on one line, and line feeds inside strings are escaped, so the
// result never contains a raw line break.
std::string compact_json(const Json& value) {
    // Every string the miner holds is valid UTF-8 (checked arguments, parsed
    // pool lines); replacing instead of throwing keeps this call total.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

enum class PoolMessageKind { job, ack, block, login_result, error, pool_suspended };

// The member `key` of `object` when it is a string, else null.
const std::string* string_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    // Points into `object` without copying, so the result is valid only while that object lives
    // unchanged.
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> optional_string(const Json& object, const char* key) {
    const std::string* text = string_member(object, key);
    return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// A member that is present but null yields the text "null"; only a missing one yields nullopt.
// Strings keep their quotes, so a height of "812" stays distinct from 812.
std::optional<std::string> optional_json(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() ? std::optional<std::string>(compact_json(*it)) : std::nullopt;
}

// The match is exact and case-sensitive: "Job" yields nullopt and the line is ignored. A new kind
// needs an enumerator, a line here and a case in decode_message.
std::optional<PoolMessageKind> message_kind(const std::string& type) {
    if (type == "job") return PoolMessageKind::job;
    if (type == "ack") return PoolMessageKind::ack;
    if (type == "block") return PoolMessageKind::block;
    if (type == "login_result") return PoolMessageKind::login_result;
    if (type == "error") return PoolMessageKind::error;
    if (type == "pool_suspended") return PoolMessageKind::pool_suspended;
    return std::nullopt;
}

std::int64_t read_height(const Json& object) {
    const auto it = object.find("height");
    if (it == object.end()) return -1;
    // The unsigned test comes first because is_number_integer is also true for unsigned values,
    // and reading a large one as signed would wrap. So 9223372036854775808 gives -1 here, while a
    // negative height such as -5 passes unchanged below.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? static_cast<std::int64_t>(value)
                   : -1;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return -1;
}

// The declared nonce offset when it is a non-negative integer.
std::optional<std::uint64_t> declared_nonce_offset(const Json& object) {
    const auto it = object.find("nonce_offset");
    if (it == object.end()) return std::nullopt;
    // A fraction, a string or a negative number counts as no declaration, so "76" in quotes or -1
    // does not make decode_job refuse the job.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return std::nullopt;
}

PoolLine decode_message(PoolMessageKind kind, const Json& object) {
    switch (kind) {
        case PoolMessageKind::job:
            return JobMessage{decode_job(object)};
        case PoolMessageKind::ack: {
            std::optional<std::string> status = optional_string(object, "status");
            // Computed before the next line moves `status` away.
            const bool accepted = status && *status == "accepted";
            return Ack{accepted, std::move(status), optional_string(object, "reason")};
        }
        case PoolMessageKind::block:
            return Block{optional_json(object, "height"), optional_string(object, "status")};
        case PoolMessageKind::login_result:
            return LoginResult{optional_json(object, "extranonce")};
        case PoolMessageKind::error:
        case PoolMessageKind::pool_suspended: {
            const std::string* text = string_member(object, "message");
            return PoolNotice{text != nullptr ? *text : compact_json(object)};
        }
    }
    return IgnoredLine{};
}

}  // namespace

PoolLine classify_pool_line(std::string_view line) {
    const std::string_view text = trim_white_space(line);
    // Blank text leaves here because the parser would throw on empty input and the line would be
    // reported as not JSON.
    if (text.empty()) return BlankLine{};
    // The JSON reader would skip a leading byte-order mark; U+FEFF is not
    // white space, so it is a stray character like any other.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return NotJson{texts::byte_order_mark};
    }
    // Runs on the raw text, before any nested value exists.
    if (nests_deeper_than(text, max_json_depth)) {
        return NotJson{fmt::format(texts::nesting_too_deep, max_json_depth)};
    }
    Json value;
    try {
        value = Json::parse(text);
    } catch (const std::exception& error) {
        return NotJson{error.what()};
    }
    if (!value.is_object()) return IgnoredLine{};
    const std::string* type = string_member(value, "type");
    if (type == nullptr) return IgnoredLine{};
    const auto kind = message_kind(*type);
    if (!kind) return IgnoredLine{};
    try {
        return decode_message(*kind, value);
    } catch (const std::exception& error) {
        // Only a failed allocation can get here.
        return NotJson{error.what()};
    }
}

Result<DecodedJob> decode_job(const Json& object) {
    try {
        // The arrays, the height and the flag start uninitialized. Each early return hands back an
        // Error instead, so a partly filled job never leaves this function.
        DecodedJob job;
        const std::string* job_id = string_member(object, "job_id");
        if (job_id == nullptr) return Error{texts::job_without_id};
        job.job_id = *job_id;

        const std::string* header_hex = string_member(object, "header_template");
        if (header_hex == nullptr) return Error{texts::job_without_header};
        auto header = decode_hex(*header_hex);
        if (!header) return Error{header.error()};
        // Must precede the copy: std::copy does not check bounds and the destination holds exactly
        // 80 bytes, which is 160 hex digits.
        if (header.value().size() != header_size) {
            return Error{fmt::format(texts::header_size_wrong, header.value().size(), header_size)};
        }
        std::copy(header.value().begin(), header.value().end(), job.header_template.begin());

        // An absent offset is accepted as 76; only a declared, different one refuses the job.
        if (const auto offset = declared_nonce_offset(object); offset && *offset != nonce_offset) {
            return Error{fmt::format(texts::nonce_offset_wrong, *offset, nonce_offset)};
        }

        const std::string* target_hex = string_member(object, "share_target");
        if (target_hex == nullptr) return Error{texts::job_without_target};
        auto target = decode_hex(*target_hex);
        if (!target) return Error{target.error()};
        if (target.value().size() != job.share_target.size()) {
            return Error{fmt::format(texts::target_size_wrong, target.value().size())};
        }
        std::copy(target.value().begin(), target.value().end(), job.share_target.begin());

        job.height = read_height(object);

        // "seed_key" wins when both are strings. If its hex is bad the job is refused, without
        // falling back to "seed_hash".
        if (const std::string* seed_key = string_member(object, "seed_key")) {
            auto seed = decode_hex(*seed_key);
            if (!seed) return Error{seed.error()};
            job.seed = std::move(seed.value());
        } else if (const std::string* seed_hash = string_member(object, "seed_hash")) {
            auto seed = decode_hex_32(*seed_hash);
            if (!seed) return Error{seed.error()};
            job.seed.assign(seed.value().begin(), seed.value().end());
        } else {
            return Error{texts::job_without_seed};
        }

        const auto clean = object.find("clean_jobs");
        // The kind is tested before get<bool>, which throws on other kinds; 1 or "true" therefore
        // counts as false.
        job.clean_jobs = clean != object.end() && clean->is_boolean() && clean->get<bool>();
        return job;
    } catch (const std::exception& error) {
        // Only a failed allocation can get here.
        return Error{error.what()};
    }
}

}  // namespace quenmar
