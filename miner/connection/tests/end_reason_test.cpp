/*
 * Checks how connection_end turns the reason a connection ended, plus what it had served, into a
 * ConnectionEnd. Each row of one table pairs a reason with a Served value, and a single loop
 * compares the four fields of the result. The Served value often disagrees with the expected end
 * on purpose, so a rule that reads it in the wrong case fails.
 */
#include "end_reason.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quenmar {

namespace {

using Kind = ConnectionEnd::Kind;
using std::chrono::seconds;

const Served worked{std::nullopt, true, seconds(42)};
// Differs from worked only by its send error: a row using it that expects another text, or none,
// shows that the reason outranks that error.
const Served send_broke{std::string("Broken pipe (os error 32)"), true, seconds(42)};

struct EndCase {
    const char* name;
    EndReason reason;
    Served served;
    Kind kind;
    std::string error;
    bool received_job;
    seconds lasted;
};

TEST(ConnectionEnd, OneRuleFromTheReasonToTheEnd) {
    // The first two rows pass a job and 42 s yet expect no job and 0 s.
    const EndCase cases[] = {
        {"unreachable: nothing served", Unreachable{"a:1", "Connection refused (os error 111)"}, worked, Kind::failed,
         "pool irraggiungibile (a:1): Connection refused (os error 111)", false, seconds(0)},
        {"login not sent: nothing served", LoginNotSent{"a:1", "Broken pipe (os error 32)"}, worked, Kind::failed,
         "invio del login fallito (a:1): Broken pipe (os error 32)", false, seconds(0)},
        {"closed by the pool", StreamEnded{}, worked, Kind::closed_by_pool, "", true, seconds(42)},
        {"a failed send behind the end of the stream", StreamEnded{}, send_broke, Kind::failed,
         "invio alla pool fallito: Broken pipe (os error 32)", true, seconds(42)},
        {"a failed read wins over a failed send", ReadFailed{"Connection reset by peer (os error 104)"}, send_broke,
         Kind::failed, "lettura dalla pool: Connection reset by peer (os error 104)", true, seconds(42)},
        {"silent pool", PoolSilent{30}, send_broke, Kind::failed, "nessuna riga dalla pool da 30s", true, seconds(42)},
        {"stay limit, whatever the link says", StayLimitPassed{}, send_broke, Kind::stay_limit, "", true, seconds(42)},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectionEnd end = connection_end(c.reason, c.served);
        EXPECT_EQ(end.kind, c.kind);
        EXPECT_EQ(end.error, c.error);
        EXPECT_EQ(end.received_job, c.received_job);
        EXPECT_EQ(end.lasted, c.lasted);
    }
}

}  // namespace

}  // namespace quenmar
