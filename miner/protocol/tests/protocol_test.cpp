/*
 * Pins both directions of the pool protocol. Outgoing messages are compared byte for byte after
 * compact_json(). Incoming lines go through classify_pool_line(), whose variant is flattened to a
 * short string by kind_name() or a local chain of get_if, so that one table can cover many kinds.
 * Jobs are tested twice: as Json objects built by job_with() and handed to decode_job(), and as
 * raw text where the spelling of a number matters. The order of the checks in decode_job() is part
 * of what is fixed here.
 */
#include "protocol.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "texts.hpp"

namespace quenmar {

namespace {

// Whole strings are compared, so a change in member order, spacing or escaping fails even when the
// JSON means the same. Members come out in alphabetical order, as in accettati, hashrate, inviati.
TEST(Messages, ExactBytes) {
    EXPECT_EQ(compact_json(login_message("", "rig-1")),
              R"({"method":"login","params":{"address":"","worker":"rig-1"}})");
    // Non-ASCII characters, the slash and the 0x7f byte go out as they are; only quotes,
    // backslashes and bytes below 0x20 are escaped.
    EXPECT_EQ(compact_json(login_message("qnm1abc", "caff\u00e8 \u2605/x\x7f")),
              "{\"method\":\"login\",\"params\":{\"address\":\"qnm1abc\",\"worker\":\"caff\u00e8 \u2605/x\x7f\"}}");
    // Every kind of escape: quote, backslash, the five short forms, other control bytes.
    EXPECT_EQ(compact_json(login_message("a", std::string("\"\\\b\t\n\f\r\x01\x1f", 9) + std::string(1, '\0'))),
              R"({"method":"login","params":{"address":"a","worker":"\"\\\b\t\n\f\r\u0001\u001f\u0000"}})");
    EXPECT_EQ(compact_json(submit_message("job-7", 0x1a2b3c4d)),
              R"({"method":"submit","params":{"job_id":"job-7","nonce":"1a2b3c4d"}})");
    EXPECT_EQ(compact_json(submit_message("", 0x2a)), R"({"method":"submit","params":{"job_id":"","nonce":"0000002a"}})");
    // The last count is the largest unsigned 64-bit value: passing through a signed or
    // floating-point type on the way would change its digits.
    EXPECT_EQ(compact_json(stat_message(3, 1235, 18446744073709551615u)),
              R"({"method":"stat","params":{"accettati":3,"hashrate":1235,"inviati":18446744073709551615}})");
}

// The nonce is written as its numeric value, most significant digit first, in lowercase and padded
// to eight digits: 0x14a becomes 0000014a.
TEST(Messages, NonceText) {
    EXPECT_EQ(nonce_text(0), "00000000");
    EXPECT_EQ(nonce_text(0xffffffff), "ffffffff");
    EXPECT_EQ(nonce_text(0x14a), "0000014a");
}

// Names the alternative held by the variant. No table row expects the final question mark, so a
// kind without a branch here shows up as a mismatch.
std::string kind_name(const PoolLine& line) {
    if (std::holds_alternative<BlankLine>(line)) return "blank";
    if (std::holds_alternative<IgnoredLine>(line)) return "ignored";
    if (std::holds_alternative<NotJson>(line)) return "not json";
    if (std::holds_alternative<JobMessage>(line)) return "job";
    if (std::holds_alternative<Ack>(line)) return "ack";
    if (std::holds_alternative<Block>(line)) return "block";
    if (std::holds_alternative<LoginResult>(line)) return "login_result";
    if (std::holds_alternative<PoolNotice>(line)) return "notice";
    return "?";
}

TEST(ClassifyPoolLine, TableOfLines) {
    // Unicode white space around a line is trimmed, but the type must match exactly, case and
    // inner spaces included. Valid JSON that is not an object with a known type is ignored, while
    // a second value on the line, an overflowing number or a 129th nesting level makes it not
    // JSON. With 128 brackets the line still parses, and is ignored because it is an array.
    const std::pair<std::string, std::string> cases[] = {
        {"", "blank"},
        {" \t\r", "blank"},
        {"\u3000\u00a0", "blank"},
        {R"({"type":"job"})", "job"},
        {"  {\"type\":\"ack\"}\r", "ack"},
        {"\u00a0{\"type\":\"block\"}\u2028", "block"},
        {R"({"type":"login_result"})", "login_result"},
        {R"({"type":"error"})", "notice"},
        {R"({"type":"pool_suspended"})", "notice"},
        {R"({"type":"Job"})", "ignored"},
        {R"({"type":"job "})", "ignored"},
        {R"({"type":5})", "ignored"},
        {R"({"kind":"job"})", "ignored"},
        {R"([{"type":"job"}])", "ignored"},
        {"42", "ignored"},
        {R"("job")", "ignored"},
        {"null", "ignored"},
        {R"({"type":"ack","type":"job"})", "job"},  // the last duplicate counts
        {R"({"type":"job"}{"type":"job"})", "not json"},
        {R"({"type":"job"} x)", "not json"},
        {"not json", "not json"},
        {"\xEF\xBB\xBF{\"type\":\"error\",\"message\":\"m\"}", "not json"},  // a byte-order mark is no white space
        {R"({"type":"job")", "not json"},
        {R"({"height":1e999,"type":"job"})", "not json"},
        {std::string(129, '[') + std::string(129, ']'), "not json"},
        {std::string(128, '[') + std::string(128, ']'), "ignored"},
        {R"({"type":"job","s":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})",
         "job"},  // brackets inside strings do not nest
    };
    for (const auto& [line, expected] : cases) {
        // The nesting rows are over 250 bytes long, so the trace shows just the start of each
        // line.
        SCOPED_TRACE(line.substr(0, 80));
        EXPECT_EQ(kind_name(classify_pool_line(line)), expected);
    }
}

TEST(ClassifyPoolLine, NotJsonCarriesTheReadersDescription) {
    auto line = classify_pool_line("{oops");
    ASSERT_TRUE(std::holds_alternative<NotJson>(line));
    EXPECT_NE(std::get<NotJson>(line).description.find("parse error"), std::string::npos);
    // These brackets are never closed, yet the expected text is the nesting message and not a
    // parse error: the depth limit has to stop the reader before it reaches the end of the input.
    auto deep = classify_pool_line(std::string(100000, '['));
    ASSERT_TRUE(std::holds_alternative<NotJson>(deep));
    EXPECT_EQ(std::get<NotJson>(deep).description, fmt::format(texts::nesting_too_deep, 128));
}

// The angle brackets keep a present but empty string, shown as <>, apart from an absent one, shown
// as none.
std::string optional_text(const std::optional<std::string>& value) { return value ? "<" + *value + ">" : "none"; }

// Each message as the value the rest of the miner sees: members that are not
// strings are absent, "height" and "extranonce" are their compact JSON.
TEST(ClassifyPoolLine, MessagesDecodeToValues) {
    // Acceptance needs the exact status accepted; any other status, or none, counts as rejected,
    // with the text kept for display. The last of several duplicate members wins, so accepted
    // followed by rejected is a rejection. Values kept as JSON are written again, not copied from
    // the line, which is why their members appear sorted. A notice without a string message falls
    // back to the whole object.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type":"ack","status":"accepted"})", "ack accepted <accepted> none"},
        {R"({"type":"ack","status":"Accepted"})", "ack rejected <Accepted> none"},
        {R"({"type":"ack"})", "ack rejected none none"},
        {R"({"type":"ack","status":"rejected","reason":"stale"})", "ack rejected <rejected> <stale>"},
        {R"({"type":"ack","status":1,"reason":5})", "ack rejected none none"},
        {R"({"type":"ack","status":"accepted","status":"rejected","reason":""})", "ack rejected <rejected> <>"},
        {R"({"type":"ack","status":"a\u001bb"})", "ack rejected <a\x1b" "b> none"},
        {R"({"type":"block","height":812,"status":"trovato"})", "block <812> <trovato>"},
        {R"({"type":"block","height":"812","status":3})", "block <\"812\"> none"},
        {R"({"type":"block","height":null})", "block <null> none"},
        {R"({"type":"block","height":{"b":[1,2.5],"a":"\u0007"},"height":{"z":1,"a":true}})",
         "block <{\"a\":true,\"z\":1}> none"},
        {R"({"type":"block"})", "block none none"},
        {R"({"type":"login_result","extranonce":"ab12"})", "login <\"ab12\">"},
        {R"({"type":"login_result","extranonce":{"b":[1,2.5,null],"a":"\u0085"}})",
         "login <{\"a\":\"\u0085\",\"b\":[1,2.5,null]}>"},
        {R"({"type":"login_result"})", "login none"},
        {R"({"type":"error","message":"worker sconosciuto"})", "notice <worker sconosciuto>"},
        {R"({"type":"pool_suspended","message":"x","message":"y"})", "notice <y>"},
        {R"({"type":"pool_suspended","message":7,"z":"è/"})",
         "notice <{\"message\":7,\"type\":\"pool_suspended\",\"z\":\"è/\"}>"},
        {R"({"type":"error"})", "notice <{\"type\":\"error\"}>"},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        const PoolLine value = classify_pool_line(line);
        // Stays a question mark when the line decodes to a kind without a branch below, so the
        // comparison fails instead of reading the wrong alternative.
        std::string seen = "?";
        if (const auto* ack = std::get_if<Ack>(&value)) {
            seen = std::string("ack ") + (ack->accepted ? "accepted " : "rejected ") + optional_text(ack->status) + " " +
                   optional_text(ack->reason);
        } else if (const auto* block = std::get_if<Block>(&value)) {
            seen = "block " + optional_text(block->height_json) + " " + optional_text(block->status);
        } else if (const auto* login = std::get_if<LoginResult>(&value)) {
            seen = "login " + optional_text(login->extranonce_json);
        } else if (const auto* notice = std::get_if<PoolNotice>(&value)) {
            seen = "notice <" + notice->text + ">";
        }
        EXPECT_EQ(seen, expected);
    }
}

TEST(ClassifyPoolLine, JobsAreDecodedOrCarryTheirReason) {
    const auto refused = classify_pool_line(R"({"type":"job","job_id":7})");
    // A job that cannot be used is still a JobMessage; the failure sits in the result inside it,
    // so the caller can report the reason.
    ASSERT_TRUE(std::holds_alternative<JobMessage>(refused));
    ASSERT_FALSE(std::get<JobMessage>(refused).job.ok());
    EXPECT_EQ(std::get<JobMessage>(refused).job.error(), texts::job_without_id);
}

// 152 zeros are 76 bytes, so the bytes aa bb cc dd fill positions 76 to 79, the four that start at
// the one accepted nonce_offset.
const std::string header_hex = std::string(152, '0') + "aabbccdd";  // 80 bytes
const std::string target_hex = "00" + std::string(62, 'f');
// The first and last bytes differ, 01 and ff, so that a missing reversal of the seed is noticed.
const std::string seed_hash_hex = "01" + std::string(60, '0') + "ff";

// Starts from a job that decodes and applies the changes before the removals; a key named in both
// ends up missing. Each test can so spoil just the members it is about.
Json job_with(std::initializer_list<std::pair<const std::string, Json>> changes,
              std::initializer_list<std::string> removed = {}) {
    Json job = {{"type", "job"},         {"job_id", "j1"},        {"header_template", header_hex},
                {"share_target", target_hex}, {"seed_hash", seed_hash_hex}, {"height", 4711}};
    for (const auto& [key, value] : changes) job[key] = value;
    for (const auto& key : removed) job.erase(key);
    return job;
}

struct RejectCase {
    Json job;
    std::string reason;
};

// Rows with two faults fix the order: job_id, header, nonce offset, target, seed. For example,
// offset 39 with no share_target reports the offset, and a one-byte target with no seed_hash
// reports the target. The last row shows that a seed_key string with bad digits is refused
// although a valid seed_hash is there to fall back on.
TEST(DecodeJob, RejectionsInTheOrderOfTheChecks) {
    const RejectCase cases[] = {
        {job_with({}, {"job_id"}), texts::job_without_id},
        {job_with({{"job_id", 5}}), texts::job_without_id},
        {job_with({{"job_id", 5}}, {"header_template", "share_target", "seed_hash"}), texts::job_without_id},
        {job_with({}, {"header_template"}), texts::job_without_header},
        {job_with({{"header_template", Json::array()}}), texts::job_without_header},
        {job_with({{"header_template", "abc"}}), fmt::format(texts::odd_hex_length, 3)},
        {job_with({{"header_template", "zz"}}), texts::not_hex_digit},
        {job_with({{"header_template", std::string(158, '0')}}), fmt::format(texts::header_size_wrong, 79, 80)},
        {job_with({{"header_template", std::string(158, '0')}, {"nonce_offset", 39}}), fmt::format(texts::header_size_wrong, 79, 80)},
        {job_with({{"nonce_offset", 39}}), fmt::format(texts::nonce_offset_wrong, 39u, 76)},
        {job_with({{"nonce_offset", 39}}, {"share_target"}), fmt::format(texts::nonce_offset_wrong, 39u, 76)},
        {job_with({{"nonce_offset", 0}}), fmt::format(texts::nonce_offset_wrong, 0u, 76)},
        {job_with({{"nonce_offset", 18446744073709551615u}}),
         fmt::format(texts::nonce_offset_wrong, 18446744073709551615u, 76)},
        {job_with({}, {"share_target"}), texts::job_without_target},
        {job_with({{"share_target", "0"}}), fmt::format(texts::odd_hex_length, 1)},
        {job_with({{"share_target", "ff"}}), fmt::format(texts::target_size_wrong, 1)},
        {job_with({{"share_target", "ff"}}, {"seed_hash"}), fmt::format(texts::target_size_wrong, 1)},
        {job_with({}, {"seed_hash"}), texts::job_without_seed},
        {job_with({{"seed_hash", 7}}), texts::job_without_seed},
        {job_with({{"seed_hash", std::string(62, '0')}}), fmt::format(texts::not_32_bytes, 31)},
        {job_with({{"seed_hash", std::string(63, '0')}}), fmt::format(texts::odd_hex_length, 63)},
        {job_with({{"seed_key", "xy"}}), texts::not_hex_digit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job.dump());
        auto decoded = decode_job(c.job);
        // A job accepted by mistake has no error to read, so the assertion leaves the test before
        // the next line asks for one.
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error(), c.reason);
    }
}

TEST(DecodeJob, AcceptedFields) {
    auto decoded = decode_job(job_with({{"clean_jobs", true}, {"extra", "ignored"}}));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    const DecodedJob& job = decoded.value();
    EXPECT_EQ(job.job_id, "j1");
    // Both ends of the last four bytes are checked, which shows that the header keeps the order of
    // its hex text, unlike seed_hash.
    EXPECT_EQ(job.header_template[76], 0xaa);
    EXPECT_EQ(job.header_template[79], 0xdd);
    EXPECT_EQ(job.share_target[0], 0x00);
    EXPECT_EQ(job.share_target[31], 0xff);
    EXPECT_EQ(job.height, 4711);
    ASSERT_EQ(job.seed.size(), 32u);
    EXPECT_EQ(job.seed.front(), 0xff);  // seed_hash is reversed
    EXPECT_EQ(job.seed.back(), 0x01);
    EXPECT_TRUE(job.clean_jobs);
}

// A seed_key that is a string wins over seed_hash and keeps its byte order; null or a number
// counts as no seed_key at all. White space around the digits is trimmed, Unicode spaces included,
// so the last row gives the single byte 0x0a, which is 10.
TEST(DecodeJob, SeedChoice) {
    auto seed_of = [](const Json& job) { return decode_job(job).value().seed; };
    EXPECT_EQ(seed_of(job_with({{"seed_key", "0102"}})), (Bytes{1, 2}));  // over seed_hash, not reversed
    EXPECT_EQ(seed_of(job_with({{"seed_key", ""}})), Bytes{});
    EXPECT_EQ(seed_of(job_with({{"seed_key", nullptr}})).front(), 0xff);  // null: seed_hash
    EXPECT_EQ(seed_of(job_with({{"seed_key", 12}})).front(), 0xff);
    EXPECT_EQ(seed_of(job_with({{"seed_key", " 0a\u3000"}})), Bytes{10});
}

TEST(DecodeJob, HeightNonceOffsetAndCleanJobsReadings) {
    // Goes through raw text because a Json value built in C++ cannot show how 12.0, -0, 1e3 or a
    // duplicate member is read.
    auto decode = [](const std::string& line) { return std::get<JobMessage>(classify_pool_line(line)).job; };
    // Left without its closing brace, so that each case can append a member with a leading comma
    // and then close the object.
    const std::string base = R"({"type":"job","job_id":"j","header_template":")" + header_hex +
                             R"(","share_target":")" + target_hex + R"(","seed_key":"")";
    // Only integers that fit in a signed 64-bit value are taken, negative ones included; the rest
    // read as -1, the same as no height. 9223372036854775807 is the largest that fits, and one
    // more gives -1. 12.0 and 1e3 are whole numbers but written as floating point, so they give -1
    // too.
    const std::pair<std::string, std::int64_t> heights[] = {
        {"", -1},
        {R"(,"height":-5)", -5},
        {R"(,"height":12.0)", -1},
        {R"(,"height":9223372036854775807)", 9223372036854775807},
        {R"(,"height":9223372036854775808)", -1},
        {R"(,"height":-9223372036854775808)", INT64_MIN},
        {R"(,"height":"7")", -1},
        {R"(,"height":-0)", 0},
        {R"(,"height":1e3)", -1},
        {R"(,"height":1,"height":2)", 2},
    };
    for (const auto& [member, height] : heights) {
        auto job = decode(base + member + "}");
        ASSERT_TRUE(job.ok()) << member << ": " << job.error();
        EXPECT_EQ(job.value().height, height) << member;
    }
    // An offset is refused only when it is a non-negative integer other than 76. Negative,
    // fractional, string, null and array values do not make the job fail.
    for (const std::string offset : {"76", "-1", "76.5", "\"39\"", "null", "-0.0", "[39]"}) {
        EXPECT_TRUE(decode(base + R"(,"nonce_offset":)" + offset + "}").ok()) << offset;
    }
    // Only the JSON literal true sets the flag; 1 and the string "true" do not.
    const std::pair<std::string, bool> cleans[] = {
        {"true", true}, {"false", false}, {"1", false}, {"\"true\"", false}, {"null", false}};
    for (const auto& [value, clean] : cleans) {
        EXPECT_EQ(decode(base + R"(,"clean_jobs":)" + value + "}").value().clean_jobs, clean) << value;
    }
}

}  // namespace

}  // namespace quenmar
