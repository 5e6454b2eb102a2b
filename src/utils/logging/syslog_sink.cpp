/*
 * Sends formatted log lines to syslog, while a mutex-guarded owner pointer settles whose openlog
 * values stay in force as sinks are built, claimed and destroyed.
 */
#include "utils/logging/syslog_sink.hpp"

#include <syslog.h>

#include <mutex>

namespace quorvane::utils {

namespace {
// Guards the owner pointer together with the openlog/closelog calls that
// follow from it.
std::mutex g_identity_mutex;
// Null until a sink claims the identity, and again once that owner is destroyed.
const SyslogSink *g_identity_owner = nullptr;
} // namespace

// `ident` must outlive the sink: claim_identity and other sinks' destructors pass it to openlog
// again.
SyslogSink::SyslogSink(const char *ident, int option, int facility)
    : ident_(ident), option_(option), facility_(facility) {
    std::lock_guard<std::mutex> lock(g_identity_mutex);
    ::openlog(ident_, option_, facility_);
}

SyslogSink::~SyslogSink() {
    std::lock_guard<std::mutex> lock(g_identity_mutex);
    if (g_identity_owner == this) {
        ::closelog();
        g_identity_owner = nullptr;
    } else if (g_identity_owner != nullptr) {
        // Never installed: restore the identity our openlog took away.
        ::openlog(g_identity_owner->ident_, g_identity_owner->option_, g_identity_owner->facility_);
    }
}

void SyslogSink::claim_identity() {
    std::lock_guard<std::mutex> lock(g_identity_mutex);
    g_identity_owner = this;
    ::openlog(ident_, option_, facility_);
}

void SyslogSink::write(const LogMessage &msg, bool sync) {
    // The fixed format below keeps a '%' in the body from being read as a conversion.
    const std::string line = format_logmsg(msg, sync);
    ::syslog(level_to_syslog_priority(static_cast<int>(msg.level)), "%.*s", static_cast<int>(line.size()),
             line.data());
}

int SyslogSink::level_to_syslog_priority(int level) {
    // A negative level wraps to a huge value, so -1 falls to the default, LOG_INFO.
    switch (static_cast<unsigned>(level)) {
    case 0:
    case 1: return LOG_DEBUG;
    case 2: return LOG_INFO;
    case 3: return LOG_WARNING;
    case 4: return LOG_ERR;
    case 5: return LOG_CRIT;
    default: return LOG_INFO;
    }
}

} // namespace quorvane::utils
