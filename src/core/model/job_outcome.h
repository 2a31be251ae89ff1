// How a panel job ended, as a value that travels with the job's end ("Job Update"):
// whether it succeeded, failed or was cancelled, the text it ends with (the unit's
// last status), and for a failure its cause, which decides whether trying again
// could help. Whoever needs to know how a job went reads this, never the status text.
//
// Threading: a plain value; copied between threads.
#pragma once

#include <string>

namespace qv {

enum class JobEnd { succeeded, failed, cancelled };

enum class FailureCause {
    none,              // not a failure
    unreachable,       // the connection was refused, reset or timed out
    no_session,        // the panel took the connection but gave no session (out of connections)
    time_limit,        // the panel went quiet past a time limit
    dropped,           // the connection or the download dropped part way
    wrong_password,    // the panel refused the login
    host_key_changed,  // the panel shows another key than the one recorded
    refused_kit,       // the kit or its URL was refused (by the file server or before sending)
    not_found,         // the panel's name was not found, or it never answered a verification
    other,             // anything else the job could not tell apart
};

// Causes that can pass: a panel briefly out of reach or out of connections, a
// time limit, a dropped download. A wrong password, a changed host key or a refused
// kit stay what they are however often one tries.
inline bool can_pass(FailureCause cause) {
    return cause == FailureCause::unreachable || cause == FailureCause::no_session ||
           cause == FailureCause::time_limit || cause == FailureCause::dropped;
}

struct JobOutcome {
    JobEnd end = JobEnd::failed;
    std::string text;
    FailureCause cause = FailureCause::other;

    bool operator==(const JobOutcome&) const = default;
};

// The "Job Update" state that goes with an end: "succeeded", "failed" or "cancelled".
inline const char* job_end_state(JobEnd end) {
    switch (end) {
        case JobEnd::succeeded: return "succeeded";
        case JobEnd::cancelled: return "cancelled";
        case JobEnd::failed: break;
    }
    return "failed";
}

}  // namespace qv
