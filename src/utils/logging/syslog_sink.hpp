#pragma once
// Sends every line, prefix and newline included, as one syslog message.
//
// The process has one syslog identity. Its owner is the syslog sink that the
// logger installed last: only that sink calls closelog when it goes. A sink
// that is destroyed without ever being installed (refused, or superseded in
// its batch) must not close the connection of the installed one; since its
// own openlog already replaced the identity, it puts the owner's back.
#include "utils/logging/sink.hpp"

namespace quorvane::utils {

class SyslogSink final : public Sink {
  public:
    // openlog with the three values unchanged; `ident` is not copied.
    SyslogSink(const char *ident, int option, int facility);
    ~SyslogSink() override;

    void write(const LogMessage &msg, bool sync) override;
    void flush() override {}
    std::string description() const override { return "Syslog"; }

    // Called by the logger's worker once this sink became the current sink.
    void claim_identity();

    static int level_to_syslog_priority(int level);

  private:
    const char *ident_;
    int option_;
    int facility_;
};

} // namespace quorvane::utils
