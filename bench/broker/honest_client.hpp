#pragma once
// The honest client beside every flood of bench_broker_stress: the producer
// of a channel of its own and a registered consumer of it that reads all the
// time. While the flood runs, the consumer asks (DISC_REQ every 200 ms,
// CHANNEL_LIST_REQ every 2 s) and the producer beats and broadcasts to the
// channel every 500 ms; at the end the producer withdraws. The consumer is
// owed a reply to each request, each broadcast and one closing notice.
#include <memory>
#include <string>

namespace quorvane::bench {

class HonestClient {
public:
    struct Tally {
        bool registered = true; // both roles' registrations answered
        long replies_owed = 0, replies = 0;
        // Among the replies: "Hub busy" answers to a whole-registry query
        // whose turn came at the hub's reply bound (the answer owed there),
        // and any other ERROR (a refusal or a cut-off notice: never owed).
        long busy = 0, errors = 0;
        long broadcasts_owed = 0, broadcasts = 0;
        long closing_owed = 0, closing = 0;
        bool whole() const {
            return registered && replies == replies_owed && errors == 0 && broadcasts == broadcasts_owed && closing == closing_owed;
        }
        // "honest: replies 12/12, broadcasts 5/5, closing 1/1" (and the busy answers and errors among the replies)
        std::string text() const;
    };

    // Returns once both roles are registered (or after a minute, counted as missing).
    explicit HonestClient(const std::string &endpoint);
    ~HonestClient();
    HonestClient(const HonestClient &) = delete;
    HonestClient &operator=(const HonestClient &) = delete;

    // The producer withdraws; waits (30 s at most) for what is owed.
    Tally finish();

private:
    struct Run;
    std::unique_ptr<Run> run_;
};

} // namespace quorvane::bench
